#include "cli/commands.h"

#include "cli/args.h"

// Shared by the device commands' --help; each adds its own exit statuses.
#define DEVICE_COMMAND_NOTES                                                                     \
  "The log lines are the window's, on standard output, then one result line per device\n"   \
  "with the reason of a failure, which also goes to standard error. Progress is a bar on\n" \
  "a terminal, a line per tenth otherwise. Ctrl-C stops the operation as Abort does and\n"  \
  "leaves the device usable.\n"
#define DEVICE_ERROR_STATUS                                                                  \
  "  4    device error: none present, several without --device, no device with that\n" \
  "       serial, cannot be opened, in use by another program, or the operation failed\n"
#define INTERRUPTED_STATUS "  130  Ctrl-C (128 + the signal for SIGTERM, SIGHUP)\n"

// Shared by flash's and verify's --help.
#define FIRMWARE_FILE_KINDS                                                                   \
  "FILE may also be a plain DfuSe file, used as it is, an Intel HEX file, an ELF file\n"     \
  "(its loadable segments' file bytes at their load addresses), or a raw binary with\n"     \
  "--address. The kind is told by the content; a raw binary named *.bin or *.raw\n"        \
  "without --address is refused.\n"                                                        \
  "  --address ADDR    FILE is a raw binary: the device address of its first byte\n"

// Shared by the device commands that run on one device.
#define DEVICE_SERIAL_AND_WAIT                                                                    \
  "  --serial SERIAL   the device with that serial number, as 'oskadi-dfu list' shows it\n"   \
  "  --wait [SECONDS]  wait until a matching device is plugged in (at most SECONDS) before\n" \
  "                    starting; a number right after --wait is taken as SECONDS\n"

namespace oskadi::cli {

void RefuseStandardOutput(const std::string& name) {
  if (name == "-") throw UsageError("'-' (standard output) is not supported as an output; name a file");
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"encrypt", "encrypt a plain DfuSe file into the program's encrypted format",
       "Usage: oskadi-dfu encrypt [--raw] [--password-stdin] PLAIN ENCRYPTED\n"
       "Encrypts the plain DfuSe file PLAIN into ENCRYPTED, the form the program reads.\n"
       "ENCRYPTED is replaced only once it is complete. PLAIN must be a DfuSe file (prefix,\n"
       "suffix and CRC are checked): any other file exits with status 3 and writes nothing.\n"
       "  --raw             encrypt PLAIN as it is, DfuSe file or not\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       "Exit status:\n"
       "  0    encrypted\n"
       "  2    usage error\n"
       "  3    file error: PLAIN missing, unreadable or no DfuSe file, ENCRYPTED unwritable,\n"
       "       no password\n"
       INTERRUPTED_STATUS,
       RunEncrypt},
      {"decrypt", "decrypt an encrypted firmware file into a plain DfuSe file",
       "Usage: oskadi-dfu decrypt [--raw] [--password-stdin] ENCRYPTED PLAIN\n"
       "Decrypts ENCRYPTED into the plain file PLAIN. PLAIN is replaced only once it is complete.\n"
       "The result must be a DfuSe file (prefix, suffix and CRC are checked): a wrong password,\n"
       "or a file that is not an encrypted DfuSe file, exits with status 3 and writes nothing.\n"
       "  --raw             write whatever the decryption gives, DfuSe file or not\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       "                    (not echoed on a terminal)\n"
       "Exit status:\n"
       "  0    decrypted\n"
       "  2    usage error\n"
       "  3    file error: a wrong password, ENCRYPTED no encrypted DfuSe file, missing or\n"
       "       unreadable, PLAIN unwritable\n"
       INTERRUPTED_STATUS,
       RunDecrypt},
      {"info", "show a firmware file's identity, check result and images",
       "Usage: oskadi-dfu info [--password-stdin] FILE\n"
       "Checks FILE, plain or encrypted (a file that does not start as a DfuSe file is\n"
       "decrypted in memory first), and prints its VID/PID, version and CRC, then each\n"
       "image: alternate setting, name, and its elements with address and length.\n"
       "A file that fails the check prints the reason on standard error; the exit status\n"
       "is 0 only for a valid file.\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       "Exit status:\n"
       "  0    a valid DfuSe file\n"
       "  2    usage error\n"
       "  3    file error: missing, unreadable, damaged or undecryptable\n",
       RunInfo},
      {"pack", "make a DfuSe file from raw binaries, Intel HEX or ELF files",
       "Usage: oskadi-dfu pack --vid V --pid P --version N [--alt A [--name NAME]]\n"
       "                       --element ADDRESS=FILE.bin ... --input FILE ... -o OUT.dfu\n"
       "                       [--encrypt] [--password-stdin]\n"
       "Puts each binary at its address into a DfuSe file for device V:P (0xFFFF = any).\n"
       "--input adds the bytes of an Intel HEX or ELF file (ELF: its loadable segments'\n"
       "file bytes at their load addresses) to the image, as --element does a binary's.\n"
       "--alt starts the image of another alternate setting; --name and --element go to\n"
       "the image last started (alternate 0 before any --alt). Numbers are decimal or 0x hex.\n"
       "Overlapping elements are refused. OUT is replaced only once it is complete.\n"
       "  --encrypt         write OUT in the program's encrypted format (no plain copy is written)\n"
       "  --password-stdin  with --encrypt: read the password from standard input\n"
       "Exit status:\n"
       "  0    written\n"
       "  2    usage error (overlapping elements included)\n"
       "  3    file error: a binary missing or unreadable, OUT unwritable\n"
       INTERRUPTED_STATUS,
       RunPack},
      {"list", "list the DFU devices present, with --verbose their memory maps",
       "Usage: oskadi-dfu list [--verbose]\n"
       "Lists the USB devices in DFU mode, one line each on standard output:\n"
       "  INDEX  PATH  VID:PID  VERSION  SERIAL  PRODUCT\n"
       "INDEX counts from 0 in bus and port order; PATH stays the same while the device\n"
       "stays plugged in the same port. VERSION is the device's bcdDevice. SERIAL is its\n"
       "serial number string, \"-\" for none, \"?\" when it could not be read (a space or\n"
       "an unprintable byte shows as \\xHH), as the device commands take it to choose a\n"
       "device; every field but PRODUCT is one word.\n"
       "A device that cannot be opened is listed with the reason in place of the product.\n"
       "With no device, standard output stays empty and \"No DFU device found.\" goes to\n"
       "standard error; the exit status is 0 in either case.\n"
       "  --verbose  also each target (alternate setting) with its sectors: number, start,\n"
       "             end, size and rights (R readable, W writable, E erasable, - not)\n"
       "Control characters in what a device reports are shown escaped (\\n, \\x1b).\n"
       "Exit status:\n"
       "  0    listed, or no device found\n"
       "  2    usage error\n"
       "  4    USB is not available\n",
       RunList},
      {"flash", "write a firmware file into a device (--all: into every device at once)",
       "Usage: oskadi-dfu flash [--verify] [--skip-unchanged] [--leave [--leave-address ADDR]]\n"
       "                        [--device PATH|INDEX | --serial SERIAL | --all] [--wait [SECONDS]]\n"
       "                        [--password-stdin] [--address ADDR] FILE\n"
       "Writes the image for alternate setting 0 of FILE (encrypted, as the program reads it)\n"
       "into the device's memory, as the window's Flash button does.\n"
       FIRMWARE_FILE_KINDS
       "  --verify          read the memory back afterwards and compare it with FILE\n"
       "  --leave           then leave DFU mode: the device starts the firmware whose vector\n"
       "                    table is at the image's lowest address (it leaves the bus)\n"
       "  --leave-address ADDR  start it from ADDR instead (decimal or 0x hex)\n"
       "  --skip-unchanged  read the sectors FILE touches first and neither erase nor write\n"
       "                    those that already hold what the flash would leave there (the\n"
       "                    image's bytes, erased bytes elsewhere); the end state is that of\n"
       "                    a full flash. A device that cannot be read is flashed whole.\n"
       "  --device PATH|INDEX  the device, as 'oskadi-dfu list' shows it (needed when more\n"
       "                    than one device is present)\n"
       DEVICE_SERIAL_AND_WAIT
       "  --all             every DFU device present, all at once; a result line per device\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       DEVICE_COMMAND_NOTES
       "Exit status (with --all, that of the first device that did not succeed):\n"
       "  0    flashed (and with --verify, verified)\n"
       "  2    usage error\n"
       "  3    file error: FILE missing, damaged, undecryptable or without an image for\n"
       "       alternate setting 0 (checked before any device is opened)\n"
       DEVICE_ERROR_STATUS
       "  5    with --verify: the device does not hold FILE's bytes\n"
       INTERRUPTED_STATUS,
       RunFlash},
      {"verify", "compare a device's memory with a firmware file",
       "Usage: oskadi-dfu verify [--device PATH|INDEX | --serial SERIAL] [--wait [SECONDS]]\n"
       "                         [--password-stdin] [--address ADDR] FILE\n"
       "Reads back the memory FILE's image covers and reports the first difference.\n"
       FIRMWARE_FILE_KINDS
       "  --device PATH|INDEX  the device, as 'oskadi-dfu list' shows it\n"
       DEVICE_SERIAL_AND_WAIT
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       DEVICE_COMMAND_NOTES
       "Exit status:\n"
       "  0    the device holds FILE's bytes\n"
       "  2    usage error\n"
       "  3    file error: FILE missing, damaged, undecryptable or without an image for\n"
       "       alternate setting 0 (checked before any device is opened)\n"
       DEVICE_ERROR_STATUS
       "  5    verify difference: the first one is logged\n"
       INTERRUPTED_STATUS,
       RunVerify},
      {"backup", "read a device's memory into an encrypted firmware file",
       "Usage: oskadi-dfu backup [--device PATH|INDEX | --serial SERIAL] [--wait [SECONDS]]\n"
       "                         [--password-stdin] OUT\n"
       "Reads the device's memory (alternate setting 0, as far as its map allows) into OUT,\n"
       "encrypted. OUT is replaced without a question, once complete; it must be a regular\n"
       "file or a new name in a folder where a file can be made, which is tried before the\n"
       "device is read. The plain copy lives only in the user's private temporary folder.\n"
       "  --device PATH|INDEX  the device, as 'oskadi-dfu list' shows it\n"
       DEVICE_SERIAL_AND_WAIT
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       DEVICE_COMMAND_NOTES
       "Exit status:\n"
       "  0    backed up\n"
       "  2    usage error\n"
       "  3    file error: OUT cannot be written\n"
       DEVICE_ERROR_STATUS
       INTERRUPTED_STATUS,
       RunBackup},
      {"erase", "erase a device's memory",
       "Usage: oskadi-dfu erase [--mass] [--device PATH|INDEX | --serial SERIAL] [--wait [SECONDS]]\n"
       "Erases the erasable sectors of alternate setting 0, without a question.\n"
       "  --mass            one DfuSe mass erase of the whole memory instead of one erase per\n"
       "                    sector (the device may take half a minute; it is waited for)\n"
       "  --device PATH|INDEX  the device, as 'oskadi-dfu list' shows it\n"
       DEVICE_SERIAL_AND_WAIT
       DEVICE_COMMAND_NOTES
       "Exit status:\n"
       "  0    erased\n"
       "  2    usage error\n"
       DEVICE_ERROR_STATUS
       INTERRUPTED_STATUS,
       RunErase},
      {"leave", "leave DFU mode: the device starts its firmware",
       "Usage: oskadi-dfu leave [--address ADDR] [--device PATH|INDEX | --serial SERIAL] [--wait [SECONDS]]\n"
       "Makes the device leave DFU mode and start its firmware, whose vector table is at\n"
       "ADDR (default: the start of alternate setting 0's memory). The device then leaves\n"
       "the bus, or resets, which counts as success.\n"
       "  --address ADDR    where the firmware starts (decimal or 0x hex)\n"
       "  --device PATH|INDEX  the device, as 'oskadi-dfu list' shows it\n"
       DEVICE_SERIAL_AND_WAIT
       DEVICE_COMMAND_NOTES
       "Exit status:\n"
       "  0    the device left DFU mode\n"
       "  2    usage error\n"
       DEVICE_ERROR_STATUS
       INTERRUPTED_STATUS,
       RunLeave},
      {"unprotect", "remove a device's read protection (erases its whole memory)",
       "Usage: oskadi-dfu unprotect --force [--device PATH|INDEX | --serial SERIAL] [--wait [SECONDS]]\n"
       "Sends the DfuSe Read Unprotect command: the device drops its read protection by\n"
       "erasing its whole memory, then resets (it leaves the bus and comes back). A read-\n"
       "protected device refuses backup and verify. Without --force nothing is done.\n"
       "  --force           really do it (the firmware on the device is lost)\n"
       "  --device PATH|INDEX  the device, as 'oskadi-dfu list' shows it\n"
       DEVICE_SERIAL_AND_WAIT
       DEVICE_COMMAND_NOTES
       "Exit status:\n"
       "  0    the read protection was removed (the memory is erased)\n"
       "  2    usage error, or --force missing\n"
       DEVICE_ERROR_STATUS
       INTERRUPTED_STATUS,
       RunUnprotect},
      {"station", "flash every DFU device as it is plugged in, several at once",
       "Usage: oskadi-dfu station [--verify] [--leave] [--skip-unchanged] [--again] [--count N]\n"
       "                          [--log FILE.jsonl] [--address ADDR] [--password-stdin] FILE\n"
       "A flashing station for a production line: waits for DFU devices and flashes FILE\n"
       "into each one as it arrives (devices present at the start included), several at\n"
       "once, until Ctrl-C or until N devices have been handled. A device that was flashed\n"
       "successfully is not flashed again while it stays plugged, nor when it comes back\n"
       "with the same serial number. FILE is checked once, before any device is touched;\n"
       "it may be any file flash takes. On a terminal a live line per device shows its\n"
       "serial number, step and percent; otherwise each event is a time-stamped line. A\n"
       "last line sums up the devices handled and the station's CPU time.\n"
       "  --verify          read each device back after the flash and compare\n"
       "  --leave           then make each device leave DFU mode and start the firmware\n"
       "  --skip-unchanged  flash only the sectors that differ (as flash --skip-unchanged)\n"
       "  --again           flash a device again when it comes back with a serial already done\n"
       "  --count N         end once N devices have been handled (succeeded or failed)\n"
       "  --log FILE.jsonl  append one JSON object per handled device and line: time (UTC),\n"
       "                    serial, path, vid_pid, bcd_device, firmware, firmware_size,\n"
       "                    firmware_crc (a DfuSe file's own CRC, as info shows it; else the\n"
       "                    file's CRC-32), result (\"ok\", or the failure's kind: file,\n"
       "                    permission, busy, gone, device-status, timeout, device,\n"
       "                    verify-difference, interrupted), message, seconds\n"
       "  --address ADDR    FILE is a raw binary: the device address of its first byte\n"
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       "Exit status:\n"
       "  0    every handled device succeeded (Ctrl-C while no device is at work included)\n"
       "  2    usage error\n"
       "  3    file error: FILE or the log cannot be used; or the first failure was one\n"
       "  4    the first failure was a device's (USB not available, too)\n"
       "  5    the first failure was a verify difference\n"
       INTERRUPTED_STATUS,
       RunStation},
  };
  return commands;
}

}  // namespace oskadi::cli
