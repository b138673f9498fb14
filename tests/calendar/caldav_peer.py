#!/usr/bin/env python3
"""A second CalDAV client for the calendar tests, written apart from Kestro's code: it stores and
reads objects the way another program would, and expands their events on its own.

    caldav_peer.py put PATH            stores stdin at PATH (prints the HTTP status)
    caldav_peer.py get PATH            prints the object at PATH
    caldav_peer.py expand FROM TO      the occurrences of the object on stdin
    caldav_peer.py expand FROM TO PATH the occurrences of the object at PATH

The server is $KESTRO_CALDAV_URL; the user is PATH's first segment, with password USER-pw.
"expand" prints one line per occurrence whose start lies in [FROM, TO] ("YYYYMMDDTHHMMSSZ"),
sorted:
    timed:   START END SUMMARY      (UTC, "YYYY-MM-DDTHH:MM:SSZ")
    all-day: DATE DATE SUMMARY      ("YYYY-MM-DD", the end exclusive)
Recurrences come from python-dateutil (rruleset with RRULE, RDATE, EXDATE); zones from the
object's VTIMEZONEs (dateutil.tz.tzical), else from the system's database. Overrides
(RECURRENCE-ID) replace the occurrence they name; a cancelled one removes it.
"""
import base64
import io
import os
import re
import sys
import urllib.error
import urllib.request
from datetime import date, datetime, timedelta, timezone

from dateutil import rrule, tz


def unfold(text):
    lines = []
    for raw in text.replace("\r\n", "\n").split("\n"):
        if raw[:1] in (" ", "\t") and lines:
            lines[-1] += raw[1:]
        elif raw:
            lines.append(raw)
    return lines


def split(line):
    # NAME;P=V;P="x:y":VALUE; a colon inside a quoted parameter is no separator.
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == ":" and not quoted:
            head, value = line[:i], line[i + 1:]
            break
    else:
        raise ValueError("bad line: " + line)
    parts = head.split(";")
    params = {}
    for p in parts[1:]:
        k, _, v = p.partition("=")
        params[k.upper()] = v.strip('"')
    return parts[0].upper(), params, value


def unescape(v):
    out, i = [], 0
    while i < len(v):
        if v[i] == "\\" and i + 1 < len(v):
            out.append("\n" if v[i + 1] in "nN" else v[i + 1])
            i += 2
        else:
            out.append(v[i])
            i += 1
    return "".join(out)


class Obj:
    def __init__(self, text):
        self.events = []
        self.vtimezones = []
        stack, cur, tzbuf = [], None, None
        for line in unfold(text):
            name, params, value = split(line)
            if name == "BEGIN":
                stack.append(value.upper())
                if value.upper() == "VEVENT" and len(stack) == 2:
                    cur = {}
                if value.upper() == "VTIMEZONE":
                    tzbuf = []
            if tzbuf is not None:
                tzbuf.append(line)
            if name == "END":
                kind = stack.pop()
                if kind == "VEVENT" and len(stack) == 1:
                    self.events.append(cur)
                    cur = None
                if kind == "VTIMEZONE":
                    self.vtimezones.append("\r\n".join(tzbuf) + "\r\n")
                    tzbuf = None
                continue
            if cur is not None and len(stack) == 2 and name != "BEGIN":
                cur.setdefault(name, []).append((params, value))
        self.zones = {}
        for vt in self.vtimezones:
            parsed = tz.tzical(io.StringIO(vt))
            for key in parsed.keys():
                self.zones[key] = parsed.get(key)

    def zone(self, tzid):
        if tzid in self.zones:
            return self.zones[tzid]
        z = tz.gettz(tzid)
        if z is None:
            raise ValueError("unknown zone " + tzid)
        return z

    def values(self, params, value):
        """The date or aware datetime values of a property (floating times read as local)."""
        out = []
        for v in value.split(","):
            if params.get("VALUE", "").upper() == "DATE" or len(v) == 8:
                out.append(date(int(v[0:4]), int(v[4:6]), int(v[6:8])))
                continue
            d = datetime(int(v[0:4]), int(v[4:6]), int(v[6:8]), int(v[9:11]), int(v[11:13]), int(v[13:15]))
            if v.endswith("Z"):
                d = d.replace(tzinfo=timezone.utc)
            elif "TZID" in params:
                d = d.replace(tzinfo=self.zone(params["TZID"]))
            else:
                d = d.replace(tzinfo=tz.tzlocal())
            out.append(d)
        return out


def duration(text):
    sign = -1 if text.startswith("-") else 1
    text = text.lstrip("+-")[1:]  # past "P"
    days = secs = 0
    num = ""
    in_time = False
    for c in text:
        if c == "T":
            in_time = True
        elif c.isdigit():
            num += c
        else:
            n = int(num)
            num = ""
            if c == "W":
                days += 7 * n
            elif c == "D":
                days += n
            elif c == "H":
                secs += 3600 * n
            elif c == "M" and in_time:
                secs += 60 * n
            elif c == "S":
                secs += n
    return sign * timedelta(days=days, seconds=secs)


def first(ev, name):
    return ev[name][0] if name in ev else None


def request(method, path, body=None):
    user = path.strip("/").split("/")[0]
    req = urllib.request.Request(os.environ["KESTRO_CALDAV_URL"].rstrip("/") + path, data=body, method=method)
    req.add_header("Authorization", "Basic " + base64.b64encode(f"{user}:{user}-pw".encode()).decode())
    if body is not None:
        req.add_header("Content-Type", "text/calendar; charset=utf-8")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def expand(lo, hi, text):
    lo = datetime.strptime(lo, "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc)
    hi = datetime.strptime(hi, "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc)
    obj = Obj(text)
    masters = [e for e in obj.events if "RECURRENCE-ID" not in e]
    overrides = [e for e in obj.events if "RECURRENCE-ID" in e]
    out = []

    def key(v):
        return v if isinstance(v, date) and not isinstance(v, datetime) else v.astimezone(timezone.utc)

    def emit(ev, start, length):
        summary = unescape(first(ev, "SUMMARY")[1]) if "SUMMARY" in ev else ""
        if isinstance(start, datetime):
            if not (lo <= start <= hi):
                return
            fmt = "%Y-%m-%dT%H:%M:%SZ"
            s = start.astimezone(timezone.utc)
            out.append(f"{s.strftime(fmt)} {(s + length).strftime(fmt)} {summary}")
        else:
            if not (lo.date() <= start <= hi.date()):
                return
            out.append(f"{start.isoformat()} {(start + length).isoformat()} {summary}")

    def length_of(ev, start):
        if "DTEND" in ev:
            p, v = first(ev, "DTEND")
            end = obj.values(p, v)[0]
            return end - start
        if "DURATION" in ev:
            return duration(first(ev, "DURATION")[1])
        return timedelta(days=1) if not isinstance(start, datetime) else timedelta(0)

    for m in masters:
        p, v = first(m, "DTSTART")
        start = obj.values(p, v)[0]
        length = length_of(m, start)
        uid = first(m, "UID")[1] if "UID" in m else ""
        replaced = set()
        for o in overrides:
            if (first(o, "UID")[1] if "UID" in o else "") == uid:
                rp, rv = first(o, "RECURRENCE-ID")
                replaced.add(key(obj.values(rp, rv)[0]))
        if "RRULE" not in m and "RDATE" not in m:
            emit(m, start, length)
            continue
        as_dt = start if isinstance(start, datetime) else datetime(start.year, start.month, start.day)
        rs = rrule.rruleset()
        for _, rule in m.get("RRULE", []):
            # An UNTIL in UTC with a floating or date start is read the way the start is.
            if not isinstance(start, datetime):
                rule = re.sub(r"(UNTIL=\d{8}T\d{6})Z", r"\1", rule)
            rs.rrule(rrule.rrulestr(rule, dtstart=as_dt))
        if "RRULE" not in m:
            rs.rdate(as_dt)
        for rp, rv in m.get("RDATE", []):
            for d in obj.values(rp, rv):
                rs.rdate(d if isinstance(d, datetime) else datetime(d.year, d.month, d.day))
        for ep, ev in m.get("EXDATE", []):
            for d in obj.values(ep, ev):
                rs.exdate(d if isinstance(d, datetime) else datetime(d.year, d.month, d.day))
        for occ in rs:
            if isinstance(occ, datetime) and occ.tzinfo is not None and occ.astimezone(timezone.utc) > hi:
                break
            if occ.tzinfo is None and occ > hi.replace(tzinfo=None):
                break
            o = occ if isinstance(start, datetime) else occ.date()
            if key(o) in replaced:
                continue
            emit(m, o, length)
    for o in overrides:
        if "STATUS" in o and first(o, "STATUS")[1].upper() == "CANCELLED":
            continue
        p, v = first(o, "DTSTART")
        s = obj.values(p, v)[0]
        emit(o, s, length_of(o, s))
    for line in sorted(out):
        print(line)


def main():
    cmd = sys.argv[1]
    if cmd == "put":
        text = sys.stdin.read().replace("\r\n", "\n").replace("\n", "\r\n")
        status, _ = request("PUT", sys.argv[2], text.encode())
        print(status)
    elif cmd == "get":
        status, body = request("GET", sys.argv[2])
        if status != 200:
            sys.exit(f"GET {sys.argv[2]}: {status}")
        sys.stdout.write(body)
    elif cmd == "expand":
        if len(sys.argv) > 4:
            status, text = request("GET", sys.argv[4])
            if status != 200:
                sys.exit(f"GET {sys.argv[4]}: {status}")
        else:
            text = sys.stdin.read()
        expand(sys.argv[2], sys.argv[3], text)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
