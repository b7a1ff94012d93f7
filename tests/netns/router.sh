#!/bin/bash
# A home network in three network namespaces, with miniupnpd as its router:
#
#   LAN host  lan0 192.168.77.2/24 --- lanr 192.168.77.1/24  ROUTER  wanr 100.128.57.1/24 --- wanw 100.128.57.20/24  WAN host
#
# The router masquerades the LAN behind its WAN address and runs miniupnpd (UPnP-IGD, PCP and
# NAT-PMP) on its LAN side, with the nftables ruleset written here (Debian's init script for it is
# broken). miniupnpd maps only when its WAN address is public-range, so the WAN side uses the
# fixed block 100.128.57.0/24; nothing routes out of the namespaces, and nothing outside them ever
# sends to that block.
#
# Runs the router tests of the port-mapping worker in the LAN host, first with UPnP on, then with
# UPnP off (PCP and NAT-PMP only), then with PCP dropped as well (NAT-PMP only), then a Team host's presence and the persistent host's, then the rendezvous tests: the router's WAN side with the WAN
# host, and the LAN host behind the router's NAT with the WAN host; then the viewer's connection
# set-up (router mapping as punch candidate, rendezvous-proved address in the race).
#
# Usage: tests/netns/router.sh BUILD_DIR
# Needs root, ip, nft and miniupnpd; exits 77 (skipped) when any is missing. Everything it makes
# (namespaces, helper processes, files) is removed on exit.
set -euo pipefail

build=${1:?usage: router.sh BUILD_DIR}

# The reason is the first thing said: the test command's summary quotes it.
skip() { echo "router: skipped: $* (RouterNetns, ManagedHostRouter, PersistentHostRouter, RendezvousNetns and ViewconnNetns not run)" >&2; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
for tool in ip nft miniupnpd nsenter; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || skip "needs $tool"
done
miniupnpd=$(command -v miniupnpd || echo /usr/sbin/miniupnpd)

tag="qzr$$"
lan_ns="${tag}l"
router_ns="${tag}r"
wan_ns="${tag}w"
work=$(mktemp -d "/tmp/${tag}.XXXXXX")
upnpd_pid=""
test_pid=""

# A SIGTERM that comes just before miniupnpd enters its wait is noticed only when the wait ends
# (up to its notify interval, a minute): it is sent again until the daemon has gone, and only one
# that outlives ten seconds is killed. The next start needs it gone: until then it holds the
# port-control port and its pid file, and a new miniupnpd refuses to run ("already running").
stop_upnpd() {
  if [ -n "$upnpd_pid" ]; then
    local i
    for i in $(seq 100); do
      kill -0 "$upnpd_pid" 2>/dev/null || break
      if [ $((i % 5)) = 1 ]; then kill "$upnpd_pid" 2>/dev/null || true; fi
      sleep 0.1
    done
    kill -KILL "$upnpd_pid" 2>/dev/null || true
    wait "$upnpd_pid" 2>/dev/null || true
    rm -f "$work/miniupnpd.pid"
    upnpd_pid=""
  fi
}
cleanup() {
  if [ -n "$test_pid" ]; then kill "$test_pid" 2>/dev/null || true; fi
  stop_upnpd
  ip netns del "$lan_ns" 2>/dev/null || true
  ip netns del "$router_ns" 2>/dev/null || true
  ip netns del "$wan_ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Runs a test binary in the background and waits for it, so that a signal reaches the clean-up at
# once instead of after the test. Each run is bounded well inside CTest's time-out: CTest ends a
# test that overruns with SIGKILL, which would leave the namespaces and miniupnpd behind.
# A test that outlasts its minute is ended, and says so: timeout's status alone reads as a failure.
run_test() {
  timeout -k 5 60 "$@" &
  test_pid=$!
  local rc=0
  wait "$test_pid" || rc=$?
  test_pid=""
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "router: ended after 60 s (status $rc): $*" >&2
  fi
  return "$rc"
}

for ns in "$lan_ns" "$router_ns" "$wan_ns"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}a" netns "$lan_ns" name lan0
ip link set "${tag}b" netns "$router_ns" name lanr
ip link add "${tag}c" type veth peer name "${tag}d"
ip link set "${tag}c" netns "$router_ns" name wanr
ip link set "${tag}d" netns "$wan_ns" name wanw

ip -n "$lan_ns" addr add 192.168.77.2/24 dev lan0
ip -n "$router_ns" addr add 192.168.77.1/24 dev lanr
ip -n "$router_ns" addr add 100.128.57.1/24 dev wanr
ip -n "$wan_ns" addr add 100.128.57.20/24 dev wanw
ip -n "$lan_ns" link set lan0 up
ip -n "$router_ns" link set lanr up
ip -n "$router_ns" link set wanr up
ip -n "$wan_ns" link set wanw up
# The LAN's default route leads to the router; the router's and the WAN host's routes end at
# their own segments, so nothing leaves the namespaces.
ip -n "$lan_ns" route add default via 192.168.77.1
ip netns exec "$router_ns" sysctl -qw net.ipv4.ip_forward=1

# The router's ruleset: forwarding from the LAN, masquerade out of the WAN, and the chains
# miniupnpd fills with its mappings.
ip netns exec "$router_ns" nft -f - <<'EOF'
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lanr" oifname "wanr" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wanr" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
EOF

start_upnpd() {  # $1: yes or no for UPnP
  cat >"$work/miniupnpd.conf" <<EOF
ext_ifname=wanr
listening_ip=lanr
http_port=5000
enable_upnp=$1
enable_natpmp=yes
secure_mode=yes
system_uptime=yes
notify_interval=60
clean_ruleset_interval=0
min_lifetime=8
max_lifetime=86400
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
  ip netns exec "$router_ns" "$miniupnpd" -d -f "$work/miniupnpd.conf" -P "$work/miniupnpd.pid" \
    >"$work/miniupnpd.log" 2>&1 &
  upnpd_pid=$!
  # Ready once it listens for PCP/NAT-PMP (and HTTP when UPnP is on).
  for _ in $(seq 100); do
    if ip netns exec "$router_ns" ss -uln 2>/dev/null | grep -q ':5351 '; then
      if [ "$1" = no ] || ip netns exec "$router_ns" ss -tln 2>/dev/null | grep -q ':5000 '; then return 0; fi
    fi
    kill -0 "$upnpd_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/miniupnpd.log" >&2
  echo "router: miniupnpd did not start" >&2
  exit 1
}

export QUENZEL_UPNP=0  # the tests start their workers themselves; nothing else maps
export QZ_NETNS_LAN="$lan_ns" QZ_NETNS_ROUTER="$router_ns" QZ_NETNS_WAN="$wan_ns"
status=0

start_upnpd yes
QZ_ROUTER_MODE=upnp run_test ip netns exec "$lan_ns" "$build/qz_net_tests" --gtest_filter='RouterNetns.*' || status=1
stop_upnpd

start_upnpd no
QZ_ROUTER_MODE=pcp run_test ip netns exec "$lan_ns" "$build/qz_net_tests" --gtest_filter='RouterNetns.*' || status=1
# The router drops PCP (version 2) on its port-control port but still answers NAT-PMP (version 0).
ip netns exec "$router_ns" nft -f - <<'EOF'
table inet qzpcp {
  chain in { type filter hook input priority -10; udp dport 5351 @th,64,8 2 drop; }
}
EOF
QZ_ROUTER_MODE=natpmp run_test ip netns exec "$lan_ns" "$build/qz_net_tests" --gtest_filter='RouterNetns.*' || status=1
ip netns exec "$router_ns" nft delete table inet qzpcp
stop_upnpd

# A Team host behind the router: with port mapping on, its presence publishes the router's
# mapping first; with it off, none.
start_upnpd yes
QZ_ROUTER_MODE=upnp run_test ip netns exec "$lan_ns" "$build/tests/qz_managed_host_tests" \
  --gtest_filter='ManagedHostRouter.*' || status=1
stop_upnpd

# The persistent host behind the router: its saved "upnp" publishes the router's mapping first,
# its saved "no-upnp" none. Its supervisor places the host in a cgroup of its own, so it enters
# the LAN's network alone: "ip netns exec" would mount a /sys without the cgroup hierarchy.
start_upnpd yes
QZ_ROUTER_MODE=upnp run_test nsenter --net="/run/netns/$lan_ns" "$build/tests/qz_persistent_host_tests" \
  --gtest_filter='PersistentHostRouter.*' || status=1
stop_upnpd

# The viewer's connection set-up across the namespaces: its router mapping offered through the
# directory and carrying the host's rendezvous in, and a rendezvous-proved address winning the race.
start_upnpd yes
QZ_VIEWCONN_IN_LAN=1 run_test ip netns exec "$lan_ns" "$build/tests/qz_viewconn_netns_tests" || status=1
stop_upnpd

# Rendezvous between the router's WAN side and the WAN host, both on the public-range block, and
# between a viewer on the LAN (behind the router's NAT) and the WAN host.
QZ_NETNS_PEER_A="$router_ns" QZ_NETNS_PEER_A_ADDR=100.128.57.1 \
QZ_NETNS_PEER_B="$wan_ns" QZ_NETNS_PEER_B_ADDR=100.128.57.20 \
QZ_NETNS_NAT_ADDR=100.128.57.1 \
  run_test "$build/qz_net_tests" --gtest_filter='RendezvousNetns.*' || status=1

if [ "$status" != 0 ]; then
  echo "--- miniupnpd log" >&2
  cat "$work/miniupnpd.log" >&2 || true
fi
exit "$status"
