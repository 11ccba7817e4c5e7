/*
 * Defines the table of subcommands the command line dispatches on, and one check for output names.
 * Each entry pairs a name, a one-line summary, the full --help text and the function that runs the
 * command. The help texts are built at compile time from adjacent string literals and shared
 * macros, so paragraphs that several commands print (device notes, exit statuses, stamp and ledger
 * options, firmware file kinds) are written once and read the same everywhere. The table is built
 * on the first call to Commands and returned by const reference after that.
 */
#include "cli/commands.h"

#include "cli/args.h"

// Shared by the device commands' --help; each adds its own exit statuses.
#define DEVICE_COMMAND_NOTES                                                                     \
  "The log lines are the window's, on standard output, then one result line per device\n"   \
  "with the reason of a failure, which also goes to standard error. Progress is a bar on\n" \
  "a terminal, a line per tenth otherwise. Ctrl-C stops the operation as Abort does and\n"  \
  "leaves the device usable.\n"
// Status 4 for every command that opens one device. Each help text puts it after its status 3
// line, or after status 2 where there is none, so the statuses stay in ascending order; unprotect
// follows it with an indented "also:" line that continues the same status. The options command
// writes its own status 4 text instead.
#define DEVICE_ERROR_STATUS                                                                  \
  "  4    device error: none present, several without --device, no device with that\n" \
  "       serial, cannot be opened, in use by another program, or the operation failed\n"
// 130 is 128 plus SIGINT's number 2; SIGTERM (15) would give 143 and SIGHUP (1) 129. The station's
// Run returns 128 plus the signal only when a board was at work as the signal came; otherwise it
// returns the first failure's status, or success. Info and list are not given this line.
#define INTERRUPTED_STATUS "  130  Ctrl-C (128 + the signal for SIGTERM, SIGHUP)\n"

// Shared by flash's and verify's --help.
#define BOARD_DATA_OPTIONS                                                                    \
  "  --stamp ADDR:FORMAT  write a value of each device's own at ADDR: u32le, u64le,\n"       \
  "                    text:N (ASCII, N bytes, zero-padded) or bytes:N (hex, big-endian).\n"    \
  "                    It replaces FILE's bytes there, or is added where FILE has none;\n"     \
  "                    its sector is erased and written like any other, verify covers it\n"  \
  "  --stamp-from SOURCE  where the values come from, each given to one device only:\n"      \
  "                    counter:FILE (FILE holds the next value, decimal or 0x hex; locked\n"  \
  "                    while a value is taken, then replaced whole), list:FILE (one value a\n" \
  "                    line, in order; those handed out are noted in FILE.used, with the\n"  \
  "                    device and its result), command:CMD (run through the shell per device\n" \
  "                    with OSKADI_SERIAL and OSKADI_PATH set; its output is the value),\n"  \
  "                    ledger:NAME (the counter NAME of the --ledger database, taken in its\n" \
  "                    transaction by any number of stations; 0x hex for bytes:N). A\n"     \
  "                    value is taken before the device is written and never given again,\n" \
  "                    not even when that device fails\n"                                     \
  "  --stamp-step N    what counter:FILE adds per value (default 1)\n"                        \
  "  --ledger CONNINFO each device's JSON object (as the station's log has it) becomes a row\n" \
  "                    of the line's ledger, a PostgreSQL database (a libpq connection string\n" \
  "                    or postgresql:// URI; the password goes in libpq's password file, not\n" \
  "                    here), written before the next device is taken. A ledger that cannot\n" \
  "                    be reached at the start is an error before any device is touched; rows\n" \
  "                    of a ledger gone away meanwhile wait on this machine (the ledger\n"  \
  "                    command lists them) and are written when it answers again\n"       \
  "  --keep ADDR:LEN   read these bytes of the device before anything is erased and write\n"  \
  "                    them back with FILE (repeatable; decimal or 0x hex): calibration\n"    \
  "                    data in a sector the flash erases survives it. A kept range FILE or\n" \
  "                    --stamp writes into is a usage error; a device that cannot be read\n" \
  "                    is refused (status 4) before anything is erased\n"

// Status 1 comes before status 2, so flash and station place it right after their status 0 line.
// The ledger command does not use it and spells out its own status 1, which also covers a counter
// that already exists and a build without the ledger.
#define LEDGER_STATUS                                                                         \
  "  1    the ledger cannot be reached, or is of a newer schema (before any device)\n"

// RAW_SUFFIX_OPTION is defined after this macro, which still works: a macro body is expanded where
// it is used, not where it is defined, and by the time flash or verify use this one inside
// Commands, both are defined. Station does not use this paragraph; it repeats the --address line
// and RAW_SUFFIX_OPTION itself and says that it takes any file flash takes.
#define FIRMWARE_FILE_KINDS                                                                   \
  "FILE may also be a plain DfuSe file, used as it is, an Intel HEX file, an ELF file\n"     \
  "(its loadable segments' file bytes at their load addresses), or a raw binary with\n"     \
  "--address. The kind is told by the content; a raw binary named *.bin or *.raw\n"        \
  "without --address is refused.\n"                                                        \
  "  --address ADDR    FILE is a raw binary: the device address of its first byte\n"   \
  RAW_SUFFIX_OPTION

// A raw binary's DFU suffix is no firmware; for flash, verify and station.
#define RAW_SUFFIX_OPTION                                                                     \
  "  --raw-suffix      with --address: take FILE whole even though it ends in a DFU suffix\n" \
  "                    (\"UFD\", CRC right), which is otherwise refused as no part of the\n"  \
  "                    firmware\n"

// Shared by the device commands that run on one device.
#define DEVICE_SERIAL_AND_WAIT                                                                    \
  "  --serial SERIAL   the device with that serial number, as 'oskadi-dfu list' shows it\n"   \
  "  --wait [SECONDS]  wait until a matching device is plugged in (at most SECONDS) before\n" \
  "                    starting; a number right after --wait is taken as SECONDS\n"

namespace oskadi::cli {

// Only the exact name "-" is refused, so "./-" still names an ordinary file, and an empty name is
// left for the open to fail. RunStation calls this before it opens --log, so a "-" there becomes a
// UsageError before any file is created or any device is touched.
void RefuseStandardOutput(const std::string& name) {
  if (name == "-") throw UsageError("'-' (standard output) is not supported as an output; name a file");
}

// The vector is a function-local static: it is built once, on the first call, and C++ makes that
// first initialisation happen only once even when threads race to it. Every later call returns the
// same object, so the reference a caller keeps stays valid for the rest of the program.
const std::vector<Command>& Commands() {
  // Each entry is filled in order as name, summary, help and handler. A help text is one literal
  // joined from its pieces, so every piece must end in "\n" or two help lines run together. The
  // station text is bound to its code: --count rejects 0 and signed numbers as ParseCount does,
  // and --again turns off the read-back that Arrive sets up for a serial already in done_serials_.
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
       "                        [--stamp ADDR:FORMAT --stamp-from SOURCE [--stamp-step N]]\n"
       "                        [--ledger CONNINFO] [--keep ADDR:LEN]... [--password-stdin]\n"
       "                        [--address ADDR [--raw-suffix]] FILE\n"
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
       BOARD_DATA_OPTIONS
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       DEVICE_COMMAND_NOTES
       "Exit status (with --all, that of the first device that did not succeed):\n"
       "  0    flashed (and with --verify, verified)\n"
       LEDGER_STATUS
       "  2    usage error (also a password in CONNINFO, or a build without the ledger)\n"
       "  3    file error: FILE missing, damaged, undecryptable or without an image for\n"
       "       alternate setting 0 (checked before any device is opened); the stamp's source\n"
       "       cannot be opened or has no value left\n"
       DEVICE_ERROR_STATUS
       "  5    with --verify: the device does not hold FILE's bytes\n"
       INTERRUPTED_STATUS,
       RunFlash},
      {"verify", "compare a device's memory with a firmware file",
       "Usage: oskadi-dfu verify [--device PATH|INDEX | --serial SERIAL] [--wait [SECONDS]]\n"
       "                         [--password-stdin] [--address ADDR [--raw-suffix]] FILE\n"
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
       "Usage: oskadi-dfu unprotect --force [--timeout SECONDS]\n"
       "                            [--device PATH|INDEX | --serial SERIAL] [--wait [SECONDS]]\n"
       "Sends the DfuSe Read Unprotect command: the device drops its read protection by\n"
       "erasing its whole memory, then resets (it leaves the bus and comes back). A read-\n"
       "protected device refuses backup and verify. Without --force nothing is done.\n"
       "The tool waits until the device leaves the bus (or says it is done), then until\n"
       "it is back at the same port with the same serial number, and reads it: the\n"
       "result says whether the protection is gone, as the device shows it.\n"
       "  --force           really do it (the firmware on the device is lost)\n"
       "  --timeout SECONDS how long the device may take to come back (default 60)\n"
       "  --device PATH|INDEX  the device, as 'oskadi-dfu list' shows it\n"
       DEVICE_SERIAL_AND_WAIT
       DEVICE_COMMAND_NOTES
       "Exit status:\n"
       "  0    the device came back and reads: the read protection is gone\n"
       "  2    usage error, or --force missing\n"
       DEVICE_ERROR_STATUS
       "       also: still read-protected, or not back within the timeout\n"
       INTERRUPTED_STATUS,
       RunUnprotect},
      {"options", "show or change a device's option bytes (read protection, BOR, watchdog, boot)",
       "Usage: oskadi-dfu options [--json] [--device PATH|INDEX | --serial SERIAL] [--wait [SECONDS]]\n"
       "       oskadi-dfu options --set NAME=VALUE [NAME=VALUE ...] [--yes] [--force] [--irreversible]\n"
       "                          [--device PATH|INDEX | --serial SERIAL] [--wait [SECONDS]]\n"
       "Reads the device's option bytes (its \"Option Bytes\" alternate setting) and prints one\n"
       "NAME=VALUE line per field, named as the family's reference manual names them: bit\n"
       "fields in decimal, bytes, masks and addresses in 0x hex (RDP=0xAA (level 0), BOR_LEV=3,\n"
       "nWRP=0xFFF). A device whose family is not known shows its raw bytes only.\n"
       "--set shows each named field's old and new value; with --yes it writes the whole block\n"
       "as read with only those fields changed (reserved bits kept, complement bytes made\n"
       "again), waits for the device to come back where the part resets to apply them, reads\n"
       "the block back and prints every field. VALUE is decimal or 0x hex.\n"
       "  --json            print the family, address, raw bytes and fields as one JSON object\n"
       "  --set NAME=VALUE  change a field; more NAME=VALUE may follow\n"
       "  --yes             write the change (without it, it is only shown)\n"
       "  --force           allow RDP from level 1 to level 0: the part erases its whole memory\n"
       "  --irreversible    allow RDP=0xCC, read protection level 2: PERMANENT, the chip can never\n"
       "                    be read, reprogrammed or debugged again, over DFU or a debugger\n"
       "  --device PATH|INDEX  the device, as 'oskadi-dfu list' shows it\n"
       DEVICE_SERIAL_AND_WAIT
       "Exit status:\n"
       "  0    shown, or written and read back the same (or only shown, without --yes)\n"
       "  2    usage error: a field or value the family does not have (the valid ones are\n"
       "       listed), level 2 without --irreversible, level 1 to 0 without --force\n"
       "  4    device error: as for the other device commands; no option bytes target; --set\n"
       "       on a device whose option-byte layout is not known; a field that reads back\n"
       "       other than written\n"
       INTERRUPTED_STATUS,
       RunOptions},
      {"station", "flash every DFU device as it is plugged in, several at once",
       "Usage: oskadi-dfu station [--verify] [--leave] [--skip-unchanged] [--again] [--count N]\n"
       "                          [--log FILE.jsonl] [--ledger CONNINFO]\n"
       "                          [--stamp ADDR:FORMAT --stamp-from SOURCE [--stamp-step N]]\n"
       "                          [--keep ADDR:LEN]... [--address ADDR [--raw-suffix]]\n"
       "                          [--password-stdin] FILE\n"
       "A flashing station for a production line: waits for DFU devices and flashes FILE\n"
       "into each one as it arrives (devices present at the start included), several at\n"
       "once, until Ctrl-C or until N devices have been handled. A device is not flashed\n"
       "again while it stays plugged. One that comes back with a serial number flashed\n"
       "here before is read back first (serial numbers are not unique on every bootloader)\n"
       "and left alone only when it already holds what the flash would leave; otherwise,\n"
       "or when it cannot be read back, it is flashed. Two devices plugged in at once with\n"
       "one serial number give a warning; with --stamp, a device seen again that holds a\n"
       "value given here to a device of its serial keeps it. FILE is checked once, before\n"
       "any device is touched; it may be any file flash takes. On a terminal a live line\n"
       "per device shows its serial number, step and percent; otherwise each event is a\n"
       "time-stamped line. A last line sums up the devices handled and the station's CPU\n"
       "time.\n"
       "  --verify          read each device back after the flash and compare\n"
       "  --leave           then make each device leave DFU mode and start the firmware\n"
       "  --skip-unchanged  flash only the sectors that differ (as flash --skip-unchanged)\n"
       "  --again           flash a device whose serial was done before without reading it back\n"
       "  --count N         end once N devices have been handled (succeeded or failed)\n"
       "  --log FILE.jsonl  append one JSON object per handled device and line: time (UTC),\n"
       "                    board_id (a random id of its own, its row's in the ledger),\n"
       "                    serial, path, port (the USB port, as 1-3.2), vid_pid, bcd_device,\n"
       "                    firmware, firmware_size, firmware_crc (a DfuSe file's own CRC, as\n"
       "                    info shows it; else the file's CRC-32), result (\"ok\", \"unchanged\"\n"
       "                    for a device left alone, or the failure's kind: file, permission,\n"
       "                    busy, gone, device-status, timeout, device, verify-difference,\n"
       "                    interrupted), message (why), stamp (with --stamp: the value it was\n"
       "                    given), seconds\n"
       BOARD_DATA_OPTIONS
       "  --address ADDR    FILE is a raw binary: the device address of its first byte\n"
       RAW_SUFFIX_OPTION
       "  --password-stdin  read the password from standard input instead of the settings file\n"
       "Exit status:\n"
       "  0    every handled device succeeded (Ctrl-C while no device is at work included)\n"
       LEDGER_STATUS
       "  2    usage error (also a password in CONNINFO, or a build without the ledger)\n"
       "  3    file error: FILE or the log cannot be used; or the first failure was one\n"
       "       (the stamp's source cannot be opened; or it has no value left, and the\n"
       "       station takes no more devices)\n"
       "  4    the first failure was a device's (USB not available, too)\n"
       "  5    the first failure was a verify difference\n"
       INTERRUPTED_STATUS,
       RunStation},
      {"ledger", "ask a line's shared ledger (PostgreSQL) about its boards; make counters",
       "Usage: oskadi-dfu ledger --ledger CONNINFO --serial SERIAL | --stamp VALUE [--csv]\n"
       "       oskadi-dfu ledger --ledger CONNINFO --day YYYY-MM-DD [--counts] [--csv]\n"
       "       oskadi-dfu ledger --ledger CONNINFO --new-counter NAME=FIRST [--step N]\n"
       "       oskadi-dfu ledger --ledger CONNINFO --pending\n"
       "A line's stations can share one record in a PostgreSQL database, the ledger: a row\n"
       "per board handled, with the fields of the station's JSON log, and counters that\n"
       "hand out stamp values. This command answers what the line asks afterwards, as JSON\n"
       "Lines (each board's object as the station logged it) or, with --csv, as CSV.\n"
       "CONNINFO is a libpq connection string or a postgresql:// URI; the password comes\n"
       "from libpq's password file (~/.pgpass, PGPASSFILE) or PGPASSWORD, never from\n"
       "CONNINFO, which is refused when it carries one. The tables are made on first use.\n"
       "  --ledger CONNINFO  the database\n"
       "  --serial SERIAL   the boards with that USB serial number, oldest first\n"
       "  --stamp VALUE     the boards that were given that stamp value\n"
       "  --day YYYY-MM-DD  the boards of that day (UTC)\n"
       "  --counts          with --day: the number of boards per result instead\n"
       "  --csv             CSV with a header line instead of JSON Lines\n"
       "  --new-counter NAME=FIRST  make the counter NAME, whose first value is FIRST\n"
       "                    (decimal or 0x hex)\n"
       "  --step N          with --new-counter: the counter moves on by N (default 1)\n"
       "  --pending         the rows kept on this machine while the database was away,\n"
       "                    after writing those it can now\n"
       "Exit status:\n"
       "  0    answered\n"
       "  1    the database cannot be reached, refused the request, is of a newer schema,\n"
       "       or the counter exists already; or this build has no ledger\n"
       "  2    usage error\n",
       RunLedger},
  };
  // This returns a reference to the static and not a copy, so it never dangles, and callers look
  // commands up by name without copying the help texts.
  return commands;
}

}  // namespace oskadi::cli
