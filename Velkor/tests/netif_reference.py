#!/usr/bin/env python3
"""The machine's interface list as iproute2 reports it (ip -j link / addr / route), one line per
interface that has an IPv4 address, in interface-index order:
    name mac ip mask gateway dhcp
Loopback interfaces are left out unless the first argument is "loopback". dhcp is 1 when the first
IPv4 address is dynamic (has a lifetime), else 0."""
import ipaddress
import json
import subprocess
import sys


def ip_json(*args):
    return json.loads(subprocess.run(["ip", "-j", *args], check=True, capture_output=True, text=True).stdout or "[]")


with_loopback = len(sys.argv) > 1 and sys.argv[1] == "loopback"
links = {l["ifname"]: l for l in ip_json("link")}
gateways = {}
for r in ip_json("route", "show", "table", "main"):
    if r.get("dst") == "default" and "gateway" in r and "dev" in r:
        gateways.setdefault(r["dev"], r["gateway"])
for iface in sorted(ip_json("addr"), key=lambda i: i["ifindex"]):
    if "LOOPBACK" in iface.get("flags", []) and not with_loopback:
        continue
    inet = [a for a in iface.get("addr_info", []) if a.get("family") == "inet"]
    if not inet:
        continue
    first = inet[0]
    mask = ipaddress.IPv4Network("0.0.0.0/%d" % first["prefixlen"]).netmask
    mac = links.get(iface["ifname"], {}).get("address", "00:00:00:00:00:00")
    print(iface["ifname"], mac, first["local"], mask, gateways.get(iface["ifname"], "0.0.0.0"),
          1 if first.get("dynamic") else 0)
