"""Fetches the newest message whose subject contains a text from a test mailbox over IMAPS and
prints its leaf parts as JSON, read with Python's own email package (a parser that is not ours).

Usage: read_mail.py USER SUBJECT-TEXT; the server and CA come from scripts/testenv's variables.
Waits up to 30 seconds for the message to arrive."""

import base64
import email
import email.policy
import imaplib
import json
import os
import ssl
import sys
import time


def main():
    user, needle = sys.argv[1], sys.argv[2]
    ctx = ssl.create_default_context(cafile=os.environ["KESTRO_TEST_CA"])
    host = os.environ.get("KESTRO_IMAP_HOST", "127.0.0.1")
    port = int(os.environ["KESTRO_IMAPS_PORT"])
    deadline = time.monotonic() + 30
    raw = None
    while raw is None:
        with imaplib.IMAP4_SSL(host, port, ssl_context=ctx) as imap:
            imap.login(user + "@kestro.test", user + "-pw")
            imap.select("INBOX", readonly=True)
            # imaplib sends arguments as they are: the text is quoted here.
            quoted = '"' + needle.replace("\\", "\\\\").replace('"', '\\"') + '"'
            typ, data = imap.uid("SEARCH", "CHARSET", "UTF-8", "SUBJECT", quoted.encode())
            uids = data[0].split() if typ == "OK" and data and data[0] else []
            if uids:
                typ, got = imap.uid("FETCH", uids[-1], "(BODY.PEEK[])")
                raw = got[0][1]
        if raw is None:
            if time.monotonic() > deadline:
                sys.exit("no message with %r in %s's INBOX" % (needle, user))
            time.sleep(0.2)
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    parts = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        entry = {
            "type": part.get_content_type(),
            "params": {k: v for k, v in part.get_params() or [] if k != part.get_content_type()},
            "filename": part.get_filename(),
            "disposition": part.get_content_disposition(),
        }
        if part.get_content_maintype() == "text" and entry["disposition"] != "attachment":
            entry["text"] = part.get_content()
        else:
            entry["base64"] = base64.b64encode(part.get_payload(decode=True)).decode()
        parts.append(entry)
    longest = max(len(line) for line in raw.split(b"\r\n"))
    print(json.dumps({"subject": str(msg["subject"]), "parts": parts, "longestLine": longest}))


main()
