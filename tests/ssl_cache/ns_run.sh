#!/bin/sh
# Runs a command where the hosting panels' fixed paths show a stand-in tree.
#
#   unshare -m --propagation private ns_run.sh ROOT COMMAND [ARGS...]
#
# Must run in a private mount namespace (as root). /etc, /usr/local,
# /usr/sbin, /var and /run become overlays whose changes live in a tmpfs of
# this namespace, so nothing of the host is changed. Each panel path that
# exists under ROOT/tree is bind-mounted in its place; the others are hidden.
# The service user "corvane-ramparo" (uid and gid 4321) is added to the
# overlaid account files. COMMAND starts in ROOT/work.
set -eu
root=$1
shift

# Never touch the host's own mounts.
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt)" ]; then
    echo "ns_run.sh: not in a private mount namespace" >&2
    exit 100
fi

scratch=$root/.ns
mkdir -p "$scratch"
mount -t tmpfs ssl-cache-test "$scratch"
for dir in /etc /usr/local /usr/sbin /var /run; do
    name=$(echo "$dir" | tr / _)
    mkdir -p "$scratch/$name.upper" "$scratch/$name.work"
    mount -t overlay overlay \
        -o "lowerdir=$dir,upperdir=$scratch/$name.upper,workdir=$scratch/$name.work" "$dir"
    [ "$(findmnt -n -o FSTYPE --mountpoint "$dir")" = overlay ]
done

for path in usr/local/cpanel var/cpanel usr/sbin/plesk usr/local/psa etc/nginx \
            usr/local/directadmin var/cache/corvane-ramparo; do
    # Only overlay views are touched: removal leaves a whiteout in the tmpfs.
    rm -rf "/$path"
    src=$root/tree/$path
    [ -e "$src" ] || continue
    if [ -d "$src" ]; then mkdir -p "/$path"; else mkdir -p "$(dirname "/$path")"; touch "/$path"; fi
    mount --bind "$src" "/$path"
done

echo "corvane-ramparo:x:4321:4321::/nonexistent:/usr/sbin/nologin" >> /etc/passwd
echo "corvane-ramparo:x:4321:" >> /etc/group

mkdir -p "$root/work"
cd "$root/work"
exec "$@"
