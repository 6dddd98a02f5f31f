#!/usr/bin/env bash
# Runs a command inside a fresh private network namespace (with its own mount namespace), so that tests
# can broadcast, join multicast groups, use privileged ports and see interfaces of known addresses
# without sending a packet off this machine. The namespace holds loopback (up) and one veth pair whose
# two ends both stay inside it; it disappears with the command. Needs root (tests run as root).
#
#   netns-run.sh [--veth NAME=ADDR/PREFIX,NAME=ADDR/PREFIX] [--gateway ADDR] [--] command [args...]
#
# Defaults: vtest0=198.51.100.1/24 and vtest1=198.51.100.2/24 (a documentation range), no default
# route. --gateway adds a default route through the first end (the address must be in its subnet).
# The command sees VELKOR_NETNS=1, VELKOR_NETNS_OUTER (the namespace it was started from) and VELKOR_NETNS_IF0/IP0/PREFIX0, VELKOR_NETNS_IF1/IP1/PREFIX1
# (and VELKOR_NETNS_GATEWAY when given).
# When the namespace cannot be made, the script says so on stderr and exits with status 97: a test
# run through it fails instead of passing without having run.
set -euo pipefail

veth="vtest0=198.51.100.1/24,vtest1=198.51.100.2/24"
gateway=""
usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; }
fail() {
  echo "netns-run: $*" >&2
  exit 97
}

while [ $# -gt 0 ]; do
  case $1 in
    --veth) veth=$2; shift 2 ;;
    --gateway) gateway=$2; shift 2 ;;
    --) shift; break ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "netns-run: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { usage >&2; exit 2; }

if [ "${VELKOR_NETNS_INSIDE:-}" = "1" ]; then
  # The second stage, already inside the new namespaces.
  IFS=, read -r end0 end1 <<<"$veth"
  if0=${end0%%=*}; cidr0=${end0#*=}
  if1=${end1%%=*}; cidr1=${end1#*=}
  [ -n "$if0" ] && [ -n "$if1" ] && [ "$cidr0" != "$end0" ] && [ "$cidr1" != "$end1" ] || fail "bad --veth '$veth'"
  # sysfs shows the interfaces of the namespace that mounted it: mount it anew for this one.
  mount -t sysfs sysfs /sys || fail "cannot mount sysfs for the new namespace"
  ip link set lo up || fail "cannot bring loopback up"
  ip link add "$if0" type veth peer name "$if1" || fail "cannot create the veth pair $if0/$if1"
  ip addr add "$cidr0" dev "$if0" || fail "cannot set $cidr0 on $if0"
  ip addr add "$cidr1" dev "$if1" || fail "cannot set $cidr1 on $if1"
  ip link set "$if0" up && ip link set "$if1" up || fail "cannot bring the veth pair up"
  # Both ends live in this namespace: a packet that crosses the pair has a local source address, which
  # the kernel would drop as martian.
  for conf in all default "$if0" "$if1"; do
    echo 1 >"/proc/sys/net/ipv4/conf/$conf/accept_local" || fail "cannot set accept_local"
    echo 0 >"/proc/sys/net/ipv4/conf/$conf/rp_filter" || fail "cannot set rp_filter"
  done
  if [ -n "$gateway" ]; then
    ip route add default via "$gateway" dev "$if0" || fail "cannot add the default route via $gateway"
    export VELKOR_NETNS_GATEWAY=$gateway
  fi
  # Carrier of both ends (a veth pair is up at once; wait a little in case it is not yet).
  for _ in $(seq 1 50); do
    if [ "$(cat "/sys/class/net/$if0/operstate" 2>/dev/null)" = up ] &&
       [ "$(cat "/sys/class/net/$if1/operstate" 2>/dev/null)" = up ]; then
      break
    fi
    sleep 0.02
  done
  export VELKOR_NETNS=1
  export VELKOR_NETNS_IF0=$if0 VELKOR_NETNS_IP0=${cidr0%/*} VELKOR_NETNS_PREFIX0=${cidr0#*/}
  export VELKOR_NETNS_IF1=$if1 VELKOR_NETNS_IP1=${cidr1%/*} VELKOR_NETNS_PREFIX1=${cidr1#*/}
  unset VELKOR_NETNS_INSIDE
  exec "$@"
fi

command -v unshare >/dev/null || fail "unshare (util-linux) is not installed"
command -v ip >/dev/null || fail "ip (iproute2) is not installed"
[ "$(id -u)" = 0 ] || fail "needs root to create a network namespace"
unshare --net --mount true 2>/dev/null || fail "cannot create a private network namespace (unshare --net --mount failed)"
self=$(readlink -f "$0")
# Lets the command check that it really left the namespace it was started in.
VELKOR_NETNS_OUTER=$(readlink /proc/self/ns/net) || fail "cannot read /proc/self/ns/net"
export VELKOR_NETNS_OUTER
VELKOR_NETNS_INSIDE=1 exec unshare --net --mount -- "$self" --veth "$veth" --gateway "$gateway" -- "$@"
