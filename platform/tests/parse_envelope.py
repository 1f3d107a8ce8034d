#!/usr/bin/python3
# Reads an envelope with the service's own reader (Debian's python3-sentry-sdk) and prints what
# it found as one JSON object: the envelope headers, and per item its headers and payload.
import json
import sys

from sentry_sdk.envelope import Envelope

with open(sys.argv[1], "rb") as f:
    envelope = Envelope.deserialize(f.read())

items = []
for item in envelope.items:
    items.append({"headers": item.headers, "type": item.type, "event": item.get_event(),
                  "payload_length": len(item.payload.get_bytes())})
print(json.dumps({"headers": envelope.headers, "items": items}))
