#!/usr/bin/python3
"""A small OAuth 2.0 identity provider for the tests, shaped like the Microsoft identity platform.

HTTPS port (the test CA's server certificate), what the program talks to:
  GET  /{tenant}/oauth2/v2.0/authorize  checks the request (code flow, PKCE S256, loopback
                                        redirect) and redirects at once to redirect_uri with a
                                        code for the login_hint user (no login page)
  POST /{tenant}/oauth2/v2.0/token      authorization_code (PKCE verified) and refresh_token
HTTP port (plain, 127.0.0.1), for Dovecot and the tests:
  POST /introspect                      token=... -> {"active": ..., "username": ...}
  POST /test/expire   user=U            every access token of U stops being valid
  POST /test/revoke   user=U            every refresh token of U is revoked
  POST /test/reset    user=U            forgets U's tokens and counters
  GET  /test/stats?user=U               counters of token requests for U

Tokens are random and about as long as real ones, so that a real-sized cache is exercised.
Usage: fake_idp.py HTTPS_PORT HTTP_PORT CERT KEY
"""
import base64
import hashlib
import json
import secrets
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit

LOCK = threading.Lock()
CODES = {}  # code -> dict(user, client_id, redirect_uri, challenge, scope)
ACCESS = {}  # token -> dict(user, expires)
REFRESH = {}  # token -> dict(user, client_id, revoked)
STATS = {}  # user -> dict(code=0, refresh=0, refused=0)
ACCESS_LIFETIME = 3600


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def random_token(prefix, length):
    body = secrets.token_urlsafe(length)
    return (prefix + body)[:length]


def stats(user):
    return STATS.setdefault(user, {"code": 0, "refresh": 0, "refused": 0})


def id_token(user, client_id):
    header = b64url(json.dumps({"typ": "JWT", "alg": "none"}).encode())
    now = int(time.time())
    claims = {
        "aud": client_id,
        "iss": "https://login.test/9188040d-6c67-4c5b-b112-36a304b66dad/v2.0",
        "iat": now,
        "nbf": now,
        "exp": now + 3600,
        "name": user.split("@")[0].title(),
        "oid": "00000000-0000-0000-" + hashlib.sha256(user.encode()).hexdigest()[:16],
        "preferred_username": user,
        "tid": "9188040d-6c67-4c5b-b112-36a304b66dad",
        "ver": "2.0",
        "padding": secrets.token_urlsafe(500),
    }
    return header + "." + b64url(json.dumps(claims).encode()) + "."


def issue(user, client_id, scope):
    access = random_token("eyJ0eXAiOi", 1800)
    refresh = random_token("M.C5", 1400)
    with LOCK:
        ACCESS[access] = {"user": user, "expires": time.time() + ACCESS_LIFETIME}
        REFRESH[refresh] = {"user": user, "client_id": client_id, "revoked": False}
    return {
        "token_type": "Bearer",
        "scope": scope,
        "expires_in": ACCESS_LIFETIME,
        "ext_expires_in": ACCESS_LIFETIME,
        "access_token": access,
        "refresh_token": refresh,
        "id_token": id_token(user, client_id),
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: tokens travel in these requests
        pass

    def reply(self, status, body, ctype="application/json", headers=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def oauth_error(self, status, error, description, user=None):
        if user:
            with LOCK:
                stats(user)["refused"] += 1
        self.reply(status, {"error": error, "error_description": description})

    def form(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode() if length else ""
        return {k: v[0] for k, v in parse_qs(raw, keep_blank_values=True).items()}


class PublicHandler(Handler):
    def do_GET(self):
        url = urlsplit(self.path)
        if not url.path.endswith("/oauth2/v2.0/authorize"):
            return self.reply(404, {"error": "not_found"})
        q = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        redirect = q.get("redirect_uri", "")
        r = urlsplit(redirect)
        if r.scheme != "http" or r.hostname not in ("localhost", "127.0.0.1") or not r.port:
            return self.oauth_error(400, "invalid_request", "redirect_uri must be a loopback address")
        if q.get("response_type") != "code" or not q.get("client_id"):
            return self.oauth_error(400, "invalid_request", "response_type and client_id are required")
        if q.get("code_challenge_method") != "S256" or len(q.get("code_challenge", "")) != 43:
            return self.oauth_error(400, "invalid_request", "PKCE S256 is required")
        user = q.get("login_hint", "").lower()
        if not user:
            return self.oauth_error(400, "invalid_request", "no user (login_hint) to sign in")
        code = random_token("M.R3_", 700)
        with LOCK:
            CODES[code] = {
                "user": user,
                "client_id": q["client_id"],
                "redirect_uri": redirect,
                "challenge": q["code_challenge"],
                "scope": q.get("scope", ""),
            }
        params = {"code": code}
        if "state" in q:
            params["state"] = q["state"]
        self.reply(302, b"", "text/plain", {"Location": redirect + "?" + urlencode(params)})

    def do_POST(self):
        if not self.path.endswith("/oauth2/v2.0/token"):
            return self.reply(404, {"error": "not_found"})
        f = self.form()
        grant = f.get("grant_type")
        if grant == "authorization_code":
            with LOCK:
                c = CODES.pop(f.get("code", ""), None)
            if not c:
                return self.oauth_error(400, "invalid_grant", "AADSTS70000: the code is unknown or used")
            if f.get("client_id") != c["client_id"] or f.get("redirect_uri") != c["redirect_uri"]:
                return self.oauth_error(400, "invalid_grant", "AADSTS50148: client or redirect_uri differ", c["user"])
            verifier = f.get("code_verifier", "")
            if b64url(hashlib.sha256(verifier.encode()).digest()) != c["challenge"]:
                return self.oauth_error(400, "invalid_grant", "AADSTS50148: the code_verifier does not match", c["user"])
            with LOCK:
                stats(c["user"])["code"] += 1
            return self.reply(200, issue(c["user"], c["client_id"], c["scope"]))
        if grant == "refresh_token":
            with LOCK:
                r = REFRESH.get(f.get("refresh_token", ""))
            if not r:
                return self.oauth_error(400, "invalid_grant", "AADSTS9002313: the refresh token is unknown")
            if r["revoked"]:
                return self.oauth_error(
                    400, "invalid_grant", "AADSTS50173: the provided grant has been revoked", r["user"])
            if f.get("client_id") != r["client_id"]:
                return self.oauth_error(400, "invalid_client", "AADSTS700016: wrong client", r["user"])
            with LOCK:
                stats(r["user"])["refresh"] += 1
            return self.reply(200, issue(r["user"], r["client_id"], f.get("scope", "")))
        return self.oauth_error(400, "unsupported_grant_type", "AADSTS70003: unsupported grant type")


class PrivateHandler(Handler):
    def do_GET(self):
        url = urlsplit(self.path)
        if url.path != "/test/stats":
            return self.reply(404, {"error": "not_found"})
        user = parse_qs(url.query).get("user", [""])[0].lower()
        with LOCK:
            return self.reply(200, dict(stats(user)))

    def do_POST(self):
        f = self.form()
        if self.path == "/introspect":
            with LOCK:
                t = ACCESS.get(f.get("token", ""))
            if not t or t["expires"] <= time.time():
                return self.reply(200, {"active": "false"})
            return self.reply(200, {"active": "true", "username": t["user"]})
        user = f.get("user", "").lower()
        with LOCK:
            if self.path == "/test/expire":
                for t in ACCESS.values():
                    if t["user"] == user:
                        t["expires"] = 0
            elif self.path == "/test/revoke":
                for r in REFRESH.values():
                    if r["user"] == user:
                        r["revoked"] = True
            elif self.path == "/test/reset":
                for table in (ACCESS, REFRESH):
                    for k in [k for k, v in table.items() if v["user"] == user]:
                        del table[k]
                STATS.pop(user, None)
            else:
                return self.reply(404, {"error": "not_found"})
        self.reply(200, {"ok": True})


def main():
    https_port, http_port, cert, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    public = ThreadingHTTPServer(("127.0.0.1", https_port), PublicHandler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    public.socket = ctx.wrap_socket(public.socket, server_side=True)
    private = ThreadingHTTPServer(("127.0.0.1", http_port), PrivateHandler)
    threading.Thread(target=private.serve_forever, daemon=True).start()
    public.serve_forever()


if __name__ == "__main__":
    main()
