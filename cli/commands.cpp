#include "cli/commands.h"

namespace oskadi::cli {

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"encrypt", "encrypt a plain DfuSe file into the program's encrypted format",
       "Usage: oskadi-dfu encrypt [--password-stdin] PLAIN ENCRYPTED\n"
       "Encrypts the plain DfuSe file PLAIN into ENCRYPTED, the form the program reads.\n"
       "ENCRYPTED is replaced only once it is complete.\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n",
       RunEncrypt},
      {"decrypt", "decrypt an encrypted firmware file into a plain DfuSe file",
       "Usage: oskadi-dfu decrypt [--password-stdin] ENCRYPTED PLAIN\n"
       "Decrypts ENCRYPTED into the plain file PLAIN. PLAIN is replaced only once it is complete.\n"
       "A file encrypted under another password decrypts into bytes that are not a DfuSe file.\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n",
       RunDecrypt},
  };
  return commands;
}

}  // namespace oskadi::cli
