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
      {"info", "show a firmware file's identity, check result and images",
       "Usage: oskadi-dfu info [--password-stdin] FILE\n"
       "Checks FILE, plain or encrypted (a file that does not start as a DfuSe file is\n"
       "decrypted in memory first), and prints its VID/PID, version and CRC, then each\n"
       "image: alternate setting, name, and its elements with address and length.\n"
       "A file that fails the check prints the reason on standard error; the exit status\n"
       "is 0 only for a valid file.\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n",
       RunInfo},
      {"pack", "make a DfuSe file from raw binaries",
       "Usage: oskadi-dfu pack --vid V --pid P --version N [--alt A [--name NAME]]\n"
       "                       --element ADDRESS=FILE.bin ... -o OUT.dfu [--encrypt] [--password-stdin]\n"
       "Puts each binary at its address into a DfuSe file for device V:P (0xFFFF = any).\n"
       "--alt starts the image of another alternate setting; --name and --element go to\n"
       "the image last started (alternate 0 before any --alt). Numbers are decimal or 0x hex.\n"
       "Overlapping elements are refused. OUT is replaced only once it is complete.\n"
       "  --encrypt         write OUT in the program's encrypted format (no plain copy is written)\n"
       "  --password-stdin  with --encrypt: read the password from standard input\n",
       RunPack},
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
