#!/bin/sh
# The guest's agent, its first process once the host's root is its own
# (tests/guest/init): runs the host's commands and reports their ends.
# Over the virtio console hvc0 the host sends a name per line; the agent
# runs SHARE/NAME.sh with its output in SHARE/NAME.out and SHARE/NAME.err,
# beside the others, and answers "done NAME STATUS" when it ends. The
# host reads the output files while a command runs.
#   agent.sh SHARE
share=$1
mkdir -p /dev/pts /dev/shm
mount -t devpts -o mode=0620,ptmxmode=0666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
ln -sf /proc/self/fd /dev/fd
hostname guest
export HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Characters as they come, no echo, no line editing: the host's names in,
# the agent's answers out.
# Set on the open console: the tty forgets its settings at its last close.
exec 3<>/dev/hvc0
stty raw -echo <&3
echo "ready" >&3
while read -r name <&3; do
  case $name in
    *[!A-Za-z0-9_-]* | "") echo "refused $name" >&3 ;;
    *)
      (
        cd "$share" && sh "./$name.sh" >"$name.out" 2>"$name.err" </dev/null
        echo "done $name $?" >&3
      ) &
      ;;
  esac
done
