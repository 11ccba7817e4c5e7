#include "cli/commands.h"

#include "cli/args.h"

// Shared by the device commands' --help.
#define DEVICE_COMMAND_FOOTER                                                                  \
  "The log lines are the window's, on standard output, then one result line per device.\n" \
  "Progress is a bar on a terminal, a line per tenth otherwise. Ctrl-C stops the\n"         \
  "operation as Abort does and leaves the device usable.\n"                                 \
  "Exit status: 0 success, 2 usage error, 3 file error (missing, damaged or\n"              \
  "undecryptable file, unwritable output), 4 device error (none, several without\n"        \
  "--device, cannot be opened, operation failed), 5 verify difference, 130 Ctrl-C\n"        \
  "(128 + the signal for SIGTERM, SIGHUP). flash --all: the status of the first\n"    \
  "device that did not succeed.\n"

namespace oskadi::cli {

void RefuseStandardOutput(const std::string& name) {
  if (name == "-") throw UsageError("'-' (standard output) is not supported as an output; name a file");
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"encrypt", "encrypt a plain DfuSe file into the program's encrypted format",
       "Usage: oskadi-dfu encrypt [--password-stdin] PLAIN ENCRYPTED\n"
       "Encrypts the plain DfuSe file PLAIN into ENCRYPTED, the form the program reads.\n"
       "ENCRYPTED is replaced only once it is complete.\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n",
       RunEncrypt},
      {"decrypt", "decrypt an encrypted firmware file into a plain DfuSe file",
       "Usage: oskadi-dfu decrypt [--raw] [--password-stdin] ENCRYPTED PLAIN\n"
       "Decrypts ENCRYPTED into the plain file PLAIN. PLAIN is replaced only once it is complete.\n"
       "The result must be a DfuSe file (prefix, suffix and CRC are checked): a wrong password,\n"
       "or a file that is not an encrypted DfuSe file, exits with status 3 and writes nothing.\n"
       "  --raw             write whatever the decryption gives, DfuSe file or not\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       "                    (not echoed on a terminal)\n",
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
      {"flash", "write a firmware file into a device (--all: into every device at once)",
       "Usage: oskadi-dfu flash [--verify] [--skip-unchanged] [--device PATH|INDEX | --all]\n"
       "                        [--password-stdin] FILE\n"
       "Writes the image for alternate setting 0 of FILE (encrypted, as the program reads it)\n"
       "into the device's memory, as the window's Flash button does.\n"
       "  --verify          read the memory back afterwards and compare it with FILE\n"
       "  --skip-unchanged  read the sectors FILE touches first and neither erase nor write\n"
       "                    those that already hold what the flash would leave there (the\n"
       "                    image's bytes, erased bytes elsewhere); the end state is that of\n"
       "                    a full flash. A device that cannot be read is flashed whole.\n"
       "  --device PATH|INDEX  the device, as 'oskadi-dfu list' shows it (needed when more\n"
       "                    than one device is present)\n"
       "  --all             every DFU device present, all at once; a result line per device\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       DEVICE_COMMAND_FOOTER,
       RunFlash},
      {"verify", "compare a device's memory with a firmware file",
       "Usage: oskadi-dfu verify [--device PATH|INDEX] [--password-stdin] FILE\n"
       "Reads back the memory FILE's image covers and reports the first difference.\n"
       "  --device PATH|INDEX  the device, as 'oskadi-dfu list' shows it\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       DEVICE_COMMAND_FOOTER,
       RunVerify},
      {"backup", "read a device's memory into an encrypted firmware file",
       "Usage: oskadi-dfu backup [--device PATH|INDEX] [--password-stdin] OUT\n"
       "Reads the device's memory (alternate setting 0, as far as its map allows) into OUT,\n"
       "encrypted. OUT is replaced without a question, once complete; it must be a regular\n"
       "file or a new name in a folder where a file can be made, which is tried before the\n"
       "device is read. The plain copy lives only in the user's private temporary folder.\n"
       "  --device PATH|INDEX  the device, as 'oskadi-dfu list' shows it\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       DEVICE_COMMAND_FOOTER,
       RunBackup},
      {"erase", "erase a device's memory",
       "Usage: oskadi-dfu erase [--device PATH|INDEX]\n"
       "Erases the erasable sectors of alternate setting 0, without a question.\n"
       "  --device PATH|INDEX  the device, as 'oskadi-dfu list' shows it\n"
       DEVICE_COMMAND_FOOTER,
       RunErase},
  };
  return commands;
}

}  // namespace oskadi::cli
