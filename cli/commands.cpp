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
      {"list", "list the DFU devices present, with --verbose their memory maps",
       "Usage: oskadi-dfu list [--verbose]\n"
       "Lists the USB devices in DFU mode, one line each on standard output:\n"
       "  INDEX  PATH  VID:PID  VERSION  PRODUCT\n"
       "INDEX counts from 0 in bus and port order; PATH stays the same while the device\n"
       "stays plugged in the same port. VERSION is the device's bcdDevice.\n"
       "A device that cannot be opened is listed with the reason in place of the product.\n"
       "With no device, standard output stays empty and \"No DFU device found.\" goes to\n"
       "standard error; the exit status is 0 in either case.\n"
       "  --verbose  also each target (alternate setting) with its sectors: number, start,\n"
       "             end, size and rights (R readable, W writable, E erasable, - not)\n",
       RunList},
  };
  return commands;
}

}  // namespace oskadi::cli
