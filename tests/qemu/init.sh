#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The guest's init: runs the programs on /dev/ttyS1 (the kernel's 8250
# driver; its far end is a pty on the host, held by the test), one run for
# each command the host types on the console (ttyS0), and reports on the
# console.  A command is one line of words:
#
#   run id=ID prog=wpsend|wprecv file=NAME [port=2] [watch=on|drop]
#       [stdin=keys] [stty=SETTING,SETTING...]
#   poweroff
#
# For a run the guest gives the port the stty settings, if any, starts
# linewatch beside it when asked (watch=drop lowers DTR and RTS first, so
# that their rise when the program opens the port shows), then the program
# on /data/NAME: on COM1 with WP_COM1=/dev/ttyS1, or with port=2 on COM2,
# whose default device is /dev/ttyS1; with stdin=keys its standard input is
# a pipe.  It says "@@STARTED ID" once the program has set the port up, then
# reads one more line:
#
#   wait          let the program end by itself
#   term          send it SIGTERM
#   esc SIZE      once the capture file holds SIZE bytes, type Esc
#
# Then it says what happened, between "@@RESULT ID" and "@@DONE ID":
# status, run time (busybox time -p: real, user, sys), the port's settings
# before and after (stty -g), the port's line in /proc/tty/driver/serial
# while held and after, and as base64 blocks ("@@FILE NAME" ... "@@END")
# the program's standard output and error, its capture file, its processor
# time sampled as it ran, and what linewatch saw.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp
stty -echo
PORT=/dev/ttyS1

file_block() {
    echo "@@FILE $1"
    [ -f "$2" ] && base64 "$2"
    echo "@@END"
}

serial_line() {
    grep '^1:' /proc/tty/driver/serial
}

# Characters the UART has taken to send since boot.
tx_count() {
    serial_line | sed 's/.* tx:\([0-9]*\).*/\1/'
}

# Wait until `test` succeeds, 30 s at most.
wait_for() {
    n=0
    while ! eval "$1"; do
        n=$((n + 1))
        [ $n -gt 600 ] && return 1
        usleep 50000
    done
    return 0
}

run() {
    id=; prog=; file=; port=; watch=; stdin=; settings=
    for w in "$@"; do
        case $w in
            id=*) id=${w#id=} ;;
            prog=*) prog=${w#prog=} ;;
            file=*) file=${w#file=} ;;
            port=*) port=${w#port=} ;;
            watch=*) watch=${w#watch=} ;;
            stdin=*) stdin=${w#stdin=} ;;
            stty=*) settings=$(echo "${w#stty=}" | tr , ' ') ;;
        esac
    done
    rm -rf /tmp/run && mkdir /tmp/run && cd /tmp/run
    [ -n "$settings" ] && stty -F $PORT $settings
    stty -F $PORT -g > before 2>/dev/null
    tx0=$(tx_count)
    wpid=
    if [ -n "$watch" ]; then
        linewatch $PORT $([ "$watch" = drop ] && echo drop) > watch &
        wpid=$!
        wait_for 'grep -q watching watch'
    fi
    if [ "$stdin" = keys ]; then
        mkfifo keys
        in=keys
    else
        in=/dev/null
    fi
    if [ "$port" = 2 ]; then
        env -u WP_COM1 -u WP_COM2 time -p -o time $prog /data/$file 2 < $in > out 2> err &
    else
        env -u WP_COM2 WP_COM1=$PORT time -p -o time $prog /data/$file < $in > out 2> err &
    fi
    tpid=$!
    # The keys' writing end, held open until Esc: the fifo opens once
    # both ends are there.
    [ "$stdin" = keys ] && exec 3> keys
    wait_for '[ -n "$(pidof $prog)" ] || ! kill -0 $tpid 2>/dev/null'
    pid=$(pidof $prog)
    [ -n "$pid" ] || pid=$tpid
    # Set up: wprecv has its file open, which it opens once the port is
    # set up and what waited there is discarded (its start message reaches
    # a file only with the first bytes); wpsend has begun to send.
    if [ "$prog" = wprecv ]; then
        wait_for 'ls -l /proc/$pid/fd 2>/dev/null | grep -q "/data/$file\$" || ! kill -0 $pid 2>/dev/null'
    else
        wait_for '[ "$(tx_count)" -gt $tx0 ] || ! kill -0 $pid 2>/dev/null'
    fi
    serial_line > held
    # The program's processor time as it runs: uptime, then its
    # /proc/PID/stat from the state on (utime and stime are the 12th and
    # 13th of those), every half second.
    ( while [ -d /proc/$pid ]; do
          echo "$(cut -d' ' -f1 /proc/uptime) $(cut -d')' -f2 /proc/$pid/stat 2>/dev/null)"
          usleep 500000
      done > cpu ) &
    spid=$!
    echo "@@STARTED $id"
    read -r what size
    case $what in
        term)
            # With a size: once the file holds that much.
            [ -n "$size" ] && wait_for '[ "$(stat -c %s /data/$file 2>/dev/null || echo 0)" -ge $size ]'
            kill -TERM $pid
            ;;
        esc)
            wait_for '[ "$(stat -c %s /data/$file 2>/dev/null || echo 0)" -ge $size ]'
            printf '\033' >&3
            ;;
    esac
    wait $tpid
    status=$?
    wait $spid
    [ "$stdin" = keys ] && exec 3>&-
    # The port as the program left it, before anything opens it again
    # (every open raises DTR and RTS).
    serial_line > released
    if [ -n "$wpid" ]; then
        # Until linewatch has seen the port as the program's end left it.
        wait_for 'tail -n 1 watch | grep -q "first=1 dtr=0 rts=0"'
        kill -TERM $wpid
        wait $wpid
    fi
    stty -F $PORT -g > after 2>/dev/null
    echo "@@RESULT $id"
    echo "status=$status"
    echo "time=$(tr '\n' ' ' < time)"
    echo "before=$(cat before)"
    echo "after=$(cat after)"
    echo "held=$(cat held)"
    echo "released=$(cat released)"
    file_block out out
    file_block err err
    file_block data /data/$file
    file_block watch watch
    file_block cpu cpu
    echo "@@DONE $id"
    cd /
}

echo "@@READY"
while read -r cmd args; do
    case $cmd in
        run) run $args ;;
        poweroff) break ;;
    esac
done
poweroff -f
