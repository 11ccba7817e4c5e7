# fish completion for oskadi-dfu: commands, their options, files by kind, and
# for --device and --serial the devices that `oskadi-dfu list` shows right now.

# Folders, and files whose name ends in one of the extensions given. The
# token's part up to an "=" stays in front (pack's --element ADDRESS=FILE).
function __oskadi_dfu_files
    set -l token (commandline -ct)
    set -l keep ''
    if string match -qr -- '^-' $token
        set token (string replace -r -- '^[^=]*=' '' $token)
    else if string match -q -- '*=*' $token
        set keep (string replace -r -- '=.*' '=' $token)
        set token (string replace -r -- '^[^=]*=' '' $token)
    end
    set -l glob $token
    set -l home ''
    if string match -q -- '~/*' $token
        set home ~
        set glob $home(string sub -s 2 -- $token)
    end
    set -l ending '\.('(string join '|' $argv)')$'
    for item in $glob*
        set -l shown $item
        test -n "$home"; and set shown '~'(string sub -s (math (string length -- $home) + 1) -- $item)
        if test -d $item
            echo $keep$shown/
        else if string match -qir -- $ending $item
            echo $keep$shown
        end
    end
end

# "VALUE<tab>product" for the devices present: $argv the fields of a `list`
# line wanted (index path serial).
function __oskadi_dfu_devices
    set -l tool (commandline -opc)[1]
    set tool (string replace -r -- '^~/' ~/ $tool)
    command $tool list 2>/dev/null | while read -l index path vid_pid version serial product
        for field in $argv
            set -l value $$field
            if test -n "$value" -a "$value" != - -a "$value" != '?'
                printf '%s\t%s\n' $value "$product"
            end
        end
    end
end

set -l commands encrypt decrypt info pack list flash verify backup erase leave unprotect options station ledger
set -l firmware dfu hex elf bin raw
set -l on_device flash verify backup erase leave unprotect options

complete -c oskadi-dfu -f
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'list the commands'
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -l version -d 'print the version'
complete -c oskadi-dfu -n "__fish_seen_subcommand_from $commands" -s h -l help -d 'describe the command'

complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a encrypt -d 'encrypt a plain DfuSe file'
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a decrypt -d 'decrypt an encrypted firmware file'
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a info -d "show a firmware file's identity and images"
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a pack -d 'make a DfuSe file from binaries, HEX or ELF'
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a list -d 'list the DFU devices present'
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a flash -d 'write a firmware file into a device'
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a verify -d "compare a device's memory with a file"
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a backup -d "read a device's memory into a file"
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a erase -d "erase a device's memory"
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a leave -d 'leave DFU mode, start the firmware'
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a unprotect -d 'remove read protection (erases all)'
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a options -d "show or change a device's option bytes"
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a station -d 'flash every device as it is plugged in'
complete -c oskadi-dfu -n "not __fish_seen_subcommand_from $commands" -a ledger -d "ask a line's shared ledger about its boards"

# Files by kind.
complete -c oskadi-dfu -n '__fish_seen_subcommand_from encrypt decrypt info backup' -a '(__oskadi_dfu_files dfu)'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash verify station' -a "(__oskadi_dfu_files $firmware)"

# Options.
complete -c oskadi-dfu -n '__fish_seen_subcommand_from encrypt decrypt info pack flash verify backup station' -l password-stdin -d 'read the password from standard input'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from encrypt' -l raw -d 'encrypt the file as it is, DfuSe file or not'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from decrypt' -l raw -d 'write whatever the decryption gives'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from pack' -l vid -x -d 'vendor ID'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from pack' -l pid -x -d 'product ID'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from pack' -l version -x -d 'version (bcdDevice)'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from pack' -l alt -x -d 'start the image of an alternate setting'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from pack' -l name -x -d "the image's name"
complete -c oskadi-dfu -n '__fish_seen_subcommand_from pack' -l element -x -a '(__oskadi_dfu_files bin)' -d 'ADDRESS=FILE.bin'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from pack' -l input -x -a '(__oskadi_dfu_files hex elf)' -d 'an Intel HEX or ELF file'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from pack' -s o -x -a '(__oskadi_dfu_files dfu)' -d 'the DfuSe file to write'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from pack' -l encrypt -d 'write it encrypted'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from list' -l verbose -d 'each target with its sectors'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash station' -l verify -d 'read back and compare afterwards'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash station' -l skip-unchanged -d 'only the sectors that differ'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash station' -l leave -d 'then start the firmware'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash' -l leave-address -x -d 'start the firmware from ADDR'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash' -l all -d 'every DFU device present, at once'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash verify leave station' -l address -x -d 'ADDR: the raw binary\'s address; leave: the start'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash verify station' -l raw-suffix -d 'take a raw binary with a DFU suffix whole'
complete -c oskadi-dfu -n "__fish_seen_subcommand_from $on_device" -l device -x -a '(__oskadi_dfu_devices index path)' -d 'PATH|INDEX as list shows it'
complete -c oskadi-dfu -n "__fish_seen_subcommand_from $on_device" -l serial -x -a '(__oskadi_dfu_devices serial)' -d 'the device with this serial number'
complete -c oskadi-dfu -n "__fish_seen_subcommand_from $on_device" -l wait -d 'wait for the device [SECONDS]'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from erase' -l mass -d 'one mass erase of the whole memory'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from unprotect' -l force -d 'really do it (the firmware is lost)'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from unprotect' -l timeout -x -d 'how long the device may take to come back'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash station' -l stamp -x -d "ADDR:FORMAT: a value of the board's own"
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash station' -l stamp-from -x -a 'counter: list: command: ledger:' -d 'where the values come from'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash station' -l ledger -x -d "the line's ledger: a row per board"
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash station' -l stamp-step -x -d 'what a counter adds per value'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from flash station' -l keep -x -d 'ADDR:LEN kept across the flash'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from options' -l json -d 'print one JSON object'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from options' -l set -x -d 'NAME=VALUE: change a field'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from options' -l yes -d 'write the change'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from options' -l force -d 'allow RDP from level 1 to 0 (erases all)'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from options' -l irreversible -d 'allow read protection level 2 (PERMANENT)'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from station' -l again -d 'flash a board that comes back again'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from station' -l count -x -d 'end after N boards'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from station' -l log -x -a '(__oskadi_dfu_files jsonl)' -d 'append a JSON line per board'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from ledger' -l ledger -x -d 'the database: connection string or URI'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from ledger' -l serial -x -d 'the boards of a serial number'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from ledger' -l stamp -x -d 'the boards given a stamp value'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from ledger' -l day -x -d 'the boards of a day (YYYY-MM-DD, UTC)'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from ledger' -l counts -d 'with --day: boards per result'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from ledger' -l csv -d 'CSV instead of JSON Lines'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from ledger' -l new-counter -x -d 'make a counter: NAME=FIRST'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from ledger' -l step -x -d 'the new counter moves on by N'
complete -c oskadi-dfu -n '__fish_seen_subcommand_from ledger' -l pending -d 'the rows kept on this machine'
