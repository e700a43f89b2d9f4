"""Writes the hosts stand-in's inventory of the scale benchmarks: the 20,000 hosts of generate.sql,
the first 2,000 in department 1, which the token "bench-token" may see."""
import json
import sys

hosts = [{"id": i, "uuid": f"u-{i}", "ip": f"127.2.{(i - 1) // 250}.{(i - 1) % 250 + 1}",
          "departmentName": "d1" if i <= 2000 else "d2", "departmentId": 1 if i <= 2000 else 2,
          "operatingSystem": "linux", "architecture": "x86_64", "version": "12", "agentStatus": "online"}
         for i in range(1, 20001)]
json.dump({"hosts": hosts, "tokens": {"bench-token": {"departmentIds": [1]}}}, open(sys.argv[1], "w"))
