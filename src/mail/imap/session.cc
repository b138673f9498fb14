/*
 * Drives one IMAP connection: builds commands, sends them under generated tags and sorts the
 * answers into results. Command collects text and literals, run and runPipelined send it, and next
 * turns received bytes into parsed responses until the matching tagged completion arrives.
 * Untagged data passes through handleUntagged, which updates the capability list, calls the
 * handler and files the rest with the running command. A failed read or write, or an unreadable
 * completion, closes the connection and sets broken_, while an unreadable untagged response only
 * fails the command it came with. IDLE spans three calls, idleStart, idleWait and idleDone, tied
 * together by idleTag_.
 */
#include "mail/imap/session.h"

#include <algorithm>

#include "mail/imap/mutf7.h"
#include "model/base64.h"

namespace kestro::mail::imap {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;
constexpr size_t kMaxQuoted = 1000;

// Tells whether s may go between double quotes. NUL, CR, LF, DEL and 8-bit bytes, as well as texts
// above kMaxQuoted, must travel as a literal instead. The empty string is quotable, so a literal
// made by Command::string is never empty.
bool quotable(std::string_view s) {
  if (s.size() > kMaxQuoted) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u == 0 || u == '\r' || u == '\n' || u > 0x7E) return false;
  }
  return true;
}

// Whole seconds print as seconds, anything else as milliseconds: 60000 gives "60 s", 1500 gives
// "1500 ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// A name that is not valid modified UTF-7 is kept as sent, so the mailbox still shows up.
std::string decodedName(const std::string& sent) {
  auto d = decodeMailboxName(sent);
  return d ? *d : sent;
}

}  // namespace

// ---- Command ----

Command& Command::atom(std::string_view a) {
  // Appends the text unquoted and unchecked, so the caller must pass valid IMAP syntax such as a
  // sequence set or a parenthesised list.
  text_ += ' ';
  text_ += a;
  return *this;
}

Command& Command::string(std::string_view s) {
  if (!quotable(s)) {
    text_ += ' ';
    // Records where in text_ the literal belongs. The bytes are copied because the argument may be
    // a temporary, as it is when mailbox() calls this.
    lits_.push_back(Lit{text_.size(), std::string(s), {}});
    return *this;
  }
  text_ += " \"";
  for (char c : s) {
    // Inside a quoted string only the quote and the backslash need escaping; quotable has already
    // ruled out the bytes that cannot appear there at all.
    if (c == '"' || c == '\\') text_ += '\\';
    text_ += c;
  }
  text_ += '"';
  return *this;
}

Command& Command::mailbox(std::string_view utf8) {
  return string(encodeMailboxName(utf8));
}

Command& Command::literal(std::string_view data) {
  text_ += ' ';
  // Keeps only a view, to spare a copy of a whole message; the caller's data must outlive the
  // sending of the command.
  lits_.push_back(Lit{text_.size(), {}, data});
  return *this;
}

// Cuts the command at its literals; the last piece is always plain text, possibly empty. For LOGIN
// with user bob and a 9-byte password holding an umlaut, text_ is 'LOGIN "bob" ' and the literal
// sits at offset 12, which gives one piece with that text and the literal, then an empty tail.
std::vector<Command::Piece> Command::pieces() const {
  std::vector<Piece> out;
  size_t from = 0;
  for (const Lit& l : lits_) {
    Piece p;
    p.text = text_.substr(from, l.at - from);
    p.owned = l.owned;
    // An owned literal gets no view yet: moving the piece or growing the vector can relocate a
    // short string's bytes and leave the view dangling.
    p.literal = l.owned.empty() ? l.view : std::string_view();
    p.hasLiteral = true;
    out.push_back(std::move(p));
    from = l.at;
  }
  // Fix the views of owned literals now that the pieces have their final addresses.
  for (Piece& p : out)
    if (!p.owned.empty()) p.literal = p.owned;
  Piece tail;
  tail.text = text_.substr(from);
  out.push_back(std::move(tail));
  return out;
}

// ---- Session ----

Session::Session(SessionOptions opts) : opts_(opts), reader_(opts.limits) {}
Session::~Session() {
  conn_.close();
}

std::string Session::nextTag() {
  // Tags count up for the life of the session (K1, K2, ...) and are never reused, so a late
  // completion cannot be taken for that of a newer command.
  return "K" + std::to_string(++tagCounter_);
}

Status Session::connect(const std::string& host, uint16_t port) {
  const bool startTLS = opts_.startTLS.value_or(startTLSPort(port));
  KESTRO_TRY_STATUS(conn_.connect(host, port, opts_.connectTimeout, opts_.stallLimit, startTLS));
  // The greeting came before the upgrade; the capabilities are asked for again over TLS.
  if (startTLS) return {};
  auto greet = next(stallDeadline());
  if (!greet) {
    conn_.close();
    return Error::wrap("reading the greeting", greet.error());
  }
  // A greeting must be an untagged status response. BYE is a refusal, and PREAUTH is accepted like
  // OK; each failure closes the connection before returning.
  const auto* s = std::get_if<StatusResp>(&greet->data);
  if (greet->kind != Response::Kind::Untagged || !s) {
    conn_.close();
    return Error("unexpected greeting from the server");
  }
  if (s->status == "BYE") {
    conn_.close();
    return Error("server refused the connection: " + s->text);
  }
  if (s->status != "OK" && s->status != "PREAUTH") {
    conn_.close();
    return Error("unexpected greeting from the server: " + s->status + " " + s->text);
  }
  noteCapabilityCode(s->code);
  return {};
}

// Takes the capabilities from a response code such as "CAPABILITY IMAP4rev1 IDLE", which saves a
// round trip. The list replaces the old one rather than adding to it, and other codes leave it
// alone. Index 11 is the length of "CAPABILITY ", and the test j > i skips doubled spaces.
void Session::noteCapabilityCode(const std::string& code) {
  std::string up = asciiUpper(code);
  if (up.rfind("CAPABILITY ", 0) != 0) return;
  caps_.clear();
  size_t i = 11;
  while (i < up.size()) {
    size_t j = up.find(' ', i);
    if (j == std::string::npos) j = up.size();
    if (j > i) caps_.push_back(up.substr(i, j - i));
    i = j + 1;
  }
  capsKnown_ = true;
}

// May send a CAPABILITY command and wait for it, so it must not be called between sending a
// command and reading its completion. The names arrive through handleUntagged, not through the
// result. If the request fails, the answer is false and the next call asks again.
bool Session::hasCap(std::string_view cap) {
  if (!capsKnown_) {
    auto r = run(Command("CAPABILITY"));
    if (!r) return false;
    capsKnown_ = true;
  }
  std::string up = asciiUpper(cap);
  return std::find(caps_.begin(), caps_.end(), up) != caps_.end();
}

// Returns the next readable response, reading from the connection only when the buffered bytes are
// used up. With keepOnTimeout a passed deadline leaves the session usable, which idleWait relies
// on; without it a timeout ends the session.
Result<Response> Session::next(std::optional<Clock::time_point> deadline, bool keepOnTimeout) {
  for (;;) {
    if (reader_.ready()) {
      RawResponse raw = reader_.take();
      // Must be looked at before raw is moved into the parser. A continuation request does not
      // start with "* " either, so an unreadable one also ends the session.
      bool untagged = raw.text.rfind("* ", 0) == 0;
      auto r = parseResponse(std::move(raw), opts_.limits);
      if (!r) {
        if (!untagged) {
          // An unreadable completion: where the command stands is unknown, so the session ends.
          broken_ = true;
          conn_.close();
          return r.error();
        }
        // Framing is intact: remember the error, let the command run to its end.
        if (!parseError_) parseError_ = r.error();
        continue;
      }
      return r;
    }
    if (reader_.error()) {
      broken_ = true;
      conn_.close();
      return *reader_.error();
    }
    if (inpos_ < inbuf_.size()) {
      // One read may hold several responses. The reader takes what it needs for the current one,
      // and inpos_ marks where the next call goes on.
      size_t used = reader_.feed(std::string_view(inbuf_).substr(inpos_));
      inpos_ += used;
      if (reader_.ready() || reader_.error()) continue;
      if (inpos_ < inbuf_.size()) continue;
    }
    inbuf_.resize(kReadChunk);
    inpos_ = 0;
    auto n = conn_.readSome(inbuf_.data(), inbuf_.size(), deadline, keepOnTimeout);
    if (!n) {
      // Nothing is lost here: this point is reached only after every buffered byte went to the
      // reader, which keeps a half-received response for the next call.
      inbuf_.clear();
      if (n.error().is(errc::kTimeout) && keepOnTimeout) return n.error();
      broken_ = true;
      conn_.close();
      // The message names stallLimit, which fits because callers that do not keep the connection
      // on timeout pass stallDeadline().
      if (n.error().is(errc::kTimeout))
        return Error("no answer from the server for " + durationText(opts_.stallLimit), std::string(errc::kTimeout));
      // If the server said BYE before closing, its words explain more than the bare connection
      // error; the error code stays the same.
      if (n.error().is(kConnClosed) && !byeText_.empty())
        return Error("server closed the connection: " + byeText_, std::string(kConnClosed));
      return n.error();
    }
    inbuf_.resize(*n);
  }
}

// Each chunk gets a fresh deadline, so a large message on a slow line fails only when the server
// stops taking data. 600 KiB go out as 256, 256 and 88 KiB. After a failure the server may hold
// half a command, so the connection cannot be used again.
Status Session::send(std::string_view data) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), kWriteChunk);
    auto s = conn_.write(data.substr(0, n), stallDeadline());
    if (!s) {
      broken_ = true;
      conn_.close();
      if (s.error().is(errc::kTimeout))
        return Error("the server took nothing for " + durationText(opts_.stallLimit), std::string(errc::kTimeout));
      return s;
    }
    data.remove_prefix(n);
  }
  return {};
}

// Builds a text such as "NO [TRYCREATE] No such mailbox". Callers can tell a refusal (kRespNo)
// from everything else that is not OK (kRespBad) by the error code.
Error Session::completionError(const StatusResp& s) const {
  std::string msg = s.status;
  if (!s.code.empty()) msg += " [" + s.code + "]";
  if (!s.text.empty()) msg += " " + s.text;
  return Error(msg, std::string(s.status == "NO" ? kRespNo : kRespBad));
}

// The handler must run before the data is moved on to the sink or the result, or it would see
// emptied values. res is null during IDLE, where the handler is the only receiver.
void Session::handleUntagged(Response& r, CommandResult* res) {
  if (auto* s = std::get_if<StatusResp>(&r.data)) {
    // byeText_ gets a word even when the server gave none, since next takes a non-empty text as
    // the sign that a BYE was seen.
    if (s->status == "BYE") byeText_ = s->text.empty() ? "BYE" : s->text;
    noteCapabilityCode(s->code);
  } else if (auto* c = std::get_if<CapabilityData>(&r.data)) {
    caps_ = c->caps;
    capsKnown_ = true;
  }
  if (handler_) handler_(r.data);
  if (fetchSink_) {
    if (auto* f = std::get_if<FetchData>(&r.data)) {
      // After the sink's first error further FETCH data is dropped, but the command is still read
      // to its end so that the connection stays in step.
      if (!sinkError_) {
        auto st = (*fetchSink_)(std::move(*f));
        if (!st) sinkError_ = st.error();
      }
      return;
    }
  }
  if (res) res->untagged.push_back(std::move(r.data));
}

// Sends the command piece by piece. Sets finished, with the completion in res, when the server
// rejects the command at a literal; the remaining pieces are then not sent and no further
// completion may be awaited.
Status Session::sendCommand(const Command& cmd, const std::string& tag, CommandResult& res, bool& finished) {
  auto pieces = cmd.pieces();
  bool nonSync = false;
  bool literalMinus = false;
  if (pieces.size() > 1) {
    // These checks come before any byte of the command is sent, because hasCap may run a
    // CAPABILITY command of its own. That one then carries a later tag than this command, which
    // does no harm: tags need only be unique.
    nonSync = hasCap("LITERAL+");
    literalMinus = !nonSync && hasCap("LITERAL-");
  }
  std::string out = tag + " ";
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    out += p.text;
    if (!p.hasLiteral) break;
    // LITERAL+ lets a literal of any size follow without waiting, LITERAL- only up to 4096 bytes.
    // A 5000-byte literal under LITERAL- is thus announced as {5000} and waits, while one of 4096
    // goes as {4096+}.
    bool plus = nonSync || (literalMinus && p.literal.size() <= 4096);
    out += "{" + std::to_string(p.literal.size()) + (plus ? "+" : "") + "}\r\n";
    if (!plus) {
      KESTRO_TRY_STATUS(send(out));
      out.clear();
      // Wait for the go-ahead; the server may refuse the command instead.
      for (;;) {
        auto r = next(stallDeadline());
        if (!r) return r.error();
        if (r->kind == Response::Kind::Continuation) break;
        if (r->kind == Response::Kind::Tagged && r->tag == tag) {
          res.result = r->result;
          finished = true;
          return {};
        }
        if (r->kind == Response::Kind::Untagged) handleUntagged(*r, &res);
      }
      KESTRO_TRY_STATUS(send(p.literal));
    } else {
      // A large literal is sent straight from its own memory instead of being copied into out; a
      // small one is joined to the text to save a write.
      if (p.literal.size() > kWriteChunk) {
        KESTRO_TRY_STATUS(send(out));
        out.clear();
        KESTRO_TRY_STATUS(send(p.literal));
      } else {
        out += p.literal;
      }
    }
  }
  out += "\r\n";
  return send(out);
}

// Runs one command to its tagged completion. Fails on a lost connection, on any completion but OK,
// and on OK when an untagged response could not be read, as the result would then be incomplete;
// in that last case the session stays usable.
Result<CommandResult> Session::run(const Command& cmd) {
  if (!usable()) return Error("connection closed", std::string(kConnClosed));
  // An error left over from earlier reading, for instance during IDLE, must not fail this command.
  parseError_.reset();
  std::string tag = nextTag();
  CommandResult res;
  bool finished = false;
  KESTRO_TRY_STATUS(sendCommand(cmd, tag, res, finished));
  while (!finished) {
    auto r = next(stallDeadline());
    if (!r) return r.error();
    if (r->kind == Response::Kind::Tagged) {
      if (r->tag != tag) continue;  // not ours: nothing else is in flight, ignore it
      res.result = r->result;
      finished = true;
    } else if (r->kind == Response::Kind::Untagged) {
      handleUntagged(*r, &res);
    }
    // A stray continuation request is ignored.
  }
  noteCapabilityCode(res.result.code);
  if (res.result.status != "OK") return completionError(res.result);
  if (parseError_) {
    Error e = *parseError_;
    parseError_.reset();
    return e;
  }
  return res;
}

// Sends all commands in one write and then collects the completions; results come back in the
// order of cmds. Every command is on its way before the first answer is read, so a failure of one
// does not hold back the next.
std::vector<Result<CommandResult>> Session::runPipelined(const std::vector<Command>& cmds) {
  std::vector<Result<CommandResult>> out;
  const bool literals = std::any_of(cmds.begin(), cmds.end(), [](const Command& c) { return c.pieces().size() > 1; });
  // A literal may need the server's go-ahead in mid-command, which a single write cannot wait for,
  // so such batches run one by one.
  if (literals || cmds.size() < 2) {
    for (const auto& c : cmds) out.push_back(run(c));
    return out;
  }
  const auto failTheRest = [&](const Error& e) {
    while (out.size() < cmds.size()) out.push_back(e);
  };
  if (!usable()) {
    failTheRest(Error("connection closed", std::string(kConnClosed)));
    return out;
  }
  parseError_.reset();
  std::vector<std::string> tags;
  std::string text;
  for (const auto& c : cmds) {
    tags.push_back(nextTag());
    text += tags.back() + " " + c.pieces().front().text + "\r\n";
  }
  if (auto st = send(text); !st) {
    failTheRest(st.error());
    return out;
  }
  // A server may run pipelined commands side by side and complete them in any order (Dovecot
  // answers a STATUS before the FETCH sent ahead of it); untagged data is kept with the oldest
  // command still running, and callers look for their data by its kind.
  std::vector<CommandResult> res(cmds.size());
  std::vector<std::optional<Result<CommandResult>>> done(cmds.size());
  std::vector<std::optional<Error>> parseErrors(cmds.size());
  size_t open = cmds.size();
  size_t oldest = 0;
  while (open > 0) {
    auto r = next(stallDeadline());
    if (!r) {
      // The connection is gone: commands already completed keep their results, the others get the
      // error.
      for (auto& d : done)
        if (!d) d = r.error();
      break;
    }
    if (r->kind == Response::Kind::Untagged) handleUntagged(*r, &res[oldest]);
    // next remembers an unreadable response and goes on to the following one. The error is
    // assigned here, before a completion is handled, so that it still reaches the command that was
    // the oldest when the response came.
    if (parseError_) {
      parseErrors[oldest] = std::move(parseError_);
      parseError_.reset();
    }
    if (r->kind != Response::Kind::Tagged) continue;
    auto it = std::find(tags.begin(), tags.end(), r->tag);
    if (it == tags.end()) continue;  // not ours: ignored
    const size_t i = static_cast<size_t>(it - tags.begin());
    // A second completion for the same tag must not lower open again, or the loop would end with a
    // command unanswered.
    if (done[i]) continue;
    res[i].result = r->result;
    noteCapabilityCode(res[i].result.code);
    if (res[i].result.status != "OK")
      done[i] = completionError(res[i].result);
    else if (parseErrors[i])
      done[i] = *parseErrors[i];
    else
      done[i] = std::move(res[i]);
    --open;
    while (oldest + 1 < cmds.size() && done[oldest]) ++oldest;
  }
  for (auto& d : done) out.push_back(std::move(*d));
  return out;
}

Status Session::login(std::string_view user, std::string_view password) {
  // The list is dropped before the command rather than after it, because the answer may bring the
  // new capabilities, which would otherwise be thrown away.
  capsKnown_ = false;
  auto r = run(Command("LOGIN").string(user).string(password));
  if (!r) return r.error();
  return {};
}

// Runs a SASL exchange: the initial response goes with the command if the server has SASL-IR, else
// on its first empty challenge. Each later challenge is decoded, handed to mech.Next and answered
// in base64 until the tagged completion arrives.
Status Session::authenticate(SaslClient& mech) {
  auto start = mech.Start();
  if (!start) return start.error();
  // Must be asked before the capabilities are forgotten and the command is sent, since it may need
  // a command of its own.
  bool ir = hasCap("SASL-IR");
  capsKnown_ = false;
  std::string tag = nextTag();
  std::string line = tag + " AUTHENTICATE " + start->mechanism;
  // With SASL-IR a lone "=" stands for an initial response that is present but empty; sending
  // nothing would mean there is none.
  if (ir) line += " " + (start->response.empty() ? std::string("=") : model::base64Encode(start->response));
  KESTRO_TRY_STATUS(send(line + "\r\n"));
  bool sentInitial = ir;
  std::optional<Error> mechError;
  CommandResult res;
  for (;;) {
    auto r = next(stallDeadline());
    if (!r) return r.error();
    if (r->kind == Response::Kind::Untagged) {
      handleUntagged(*r, &res);
      continue;
    }
    if (r->kind == Response::Kind::Tagged) {
      if (r->tag != tag) continue;
      noteCapabilityCode(r->result.code);
      // The mechanism's own error wins over whatever the server answered, even an OK, so a server
      // that the client side rejected is not reported as a successful login.
      if (mechError) return *mechError;
      if (r->result.status != "OK") return completionError(r->result);
      return {};
    }
    // Continuation request.
    std::string text = r->result.text;
    if (!sentInitial && text.empty()) {
      sentInitial = true;
      KESTRO_TRY_STATUS(send(model::base64Encode(start->response) + "\r\n"));
      continue;
    }
    auto challenge = model::base64Decode(text);
    if (!challenge) {
      mechError = Error("malformed server response: challenge is not base64");
      // The "*" cancels the exchange, but the loop goes on until the tagged completion so that no
      // answer is left unread.
      KESTRO_TRY_STATUS(send("*\r\n"));
      continue;
    }
    if (challenge->empty() && !sentInitial) {
      sentInitial = true;
      KESTRO_TRY_STATUS(send(model::base64Encode(start->response) + "\r\n"));
      continue;
    }
    auto resp = mech.Next(*challenge);
    if (!resp) {
      mechError = resp.error();
      KESTRO_TRY_STATUS(send("*\r\n"));  // abort the exchange; the server ends it with BAD
      continue;
    }
    KESTRO_TRY_STATUS(send(model::base64Encode(*resp) + "\r\n"));
  }
}

namespace {

SelectData selectDataOf(const CommandResult& r) {
  SelectData d;
  for (const auto& u : r.untagged) {
    if (const auto* e = std::get_if<ExistsData>(&u)) d.exists = e->count;
    if (const auto* s = std::get_if<StatusResp>(&u)) {
      std::string code = asciiUpper(s->code);
      // The prefix is 14 characters long, so substr(14) is the number. A value that is not a
      // number or does not fit makes stoull throw, and the field then keeps its default.
      if (code.rfind("HIGHESTMODSEQ ", 0) == 0) {
        try {
          d.highestModSeq = std::stoull(code.substr(14));
        } catch (...) {
        }
      }
      if (code.rfind("UIDVALIDITY ", 0) == 0) {
        try {
          unsigned long long v = std::stoull(code.substr(12));
          if (v <= UINT32_MAX) d.uidValidity = static_cast<uint32_t>(v);
        } catch (...) {
        }
      }
    }
  }
  d.readOnly = asciiUpper(r.result.code) == "READ-ONLY";
  return d;
}

std::vector<FetchData> fetchDataOf(CommandResult& r) {
  std::vector<FetchData> out;
  for (auto& u : r.untagged)
    if (auto* f = std::get_if<FetchData>(&u)) out.push_back(std::move(*f));
  return out;
}

Command statusCommand(std::string_view mailbox) {
  return std::move(Command("STATUS").mailbox(mailbox).atom("(MESSAGES UNSEEN)"));
}

}  // namespace

Result<SelectData> Session::select(std::string_view mailbox) {
  auto r = run(Command("SELECT").mailbox(mailbox));
  if (!r) return r.error();
  return selectDataOf(*r);
}

// Saves a round trip by sending SELECT and FETCH together. A failed SELECT fails the whole call,
// whereas a failed FETCH is returned inside the result, next to the valid mailbox data.
Result<Session::SelectedFetch> Session::selectAndFetch(std::string_view mailbox, uint32_t first, uint32_t last,
                                                       std::string_view items) {
  auto rs =
      runPipelined({std::move(Command("SELECT").mailbox(mailbox)),
                    std::move(Command("FETCH").atom(std::to_string(first) + ":" + std::to_string(last)).atom(items))});
  if (!rs[0]) return rs[0].error();
  SelectedFetch out;
  out.selected = selectDataOf(*rs[0]);
  if (!rs[1])
    out.fetched = rs[1].error();
  else
    out.fetched = fetchDataOf(*rs[1]);
  return out;
}

Result<std::vector<ListedMailbox>> Session::listWithStatus() {
  // The special-use attributes come only when asked for next to other return options.
  auto r = run(Command("LIST").string("").string("*").atom(
      hasCap("SPECIAL-USE") ? "RETURN (SPECIAL-USE STATUS (MESSAGES UNSEEN))" : "RETURN (STATUS (MESSAGES UNSEEN))"));
  if (!r) return r.error();
  std::vector<ListedMailbox> out;
  std::map<std::string, size_t> byName;  // as sent
  for (auto& u : r->untagged) {
    if (auto* l = std::get_if<ListData>(&u)) {
      // STATUS repeats the name in its sent form, so the index is keyed by that and must be filled
      // before the entry is moved and decoded. A STATUS whose mailbox has not been listed yet is
      // ignored.
      byName[l->name] = out.size();
      ListedMailbox m;
      m.list = std::move(*l);
      m.list.name = decodedName(m.list.name);
      out.push_back(std::move(m));
    } else if (auto* s = std::get_if<StatusData>(&u)) {
      auto it = byName.find(s->mailbox);
      if (it != byName.end()) out[it->second].status = *s;
    }
  }
  return out;
}

namespace {

// Takes the first STATUS found. Without one it returns the asked name with all counts unset, which
// fetchEachWithStatus uses to notice that the data went elsewhere.
StatusData statusDataOf(const CommandResult& r, std::string_view mailbox) {
  for (auto& u : r.untagged)
    if (auto* s = std::get_if<StatusData>(&u)) {
      StatusData d = *s;
      d.mailbox = decodedName(d.mailbox);
      return d;
    }
  return StatusData{std::string(mailbox), {}, {}, {}, {}, {}};
}

}  // namespace

bool Session::enable(std::string_view ext) {
  const std::string want = asciiUpper(ext);
  if (enabled(want)) return true;
  if (std::find(enableAsked_.begin(), enableAsked_.end(), want) != enableAsked_.end()) return false;
  // Noted before the capability check, so an extension that is missing, declined or failed is not
  // asked for again in this session.
  enableAsked_.push_back(want);
  if (!hasCap(want) || !hasCap("ENABLE")) return false;
  auto r = run(Command("ENABLE").atom(want));
  if (!r) return false;
  // "* ENABLED QRESYNC" is the server's word; its absence means it declined.
  for (const auto& u : r->untagged)
    if (const auto* o = std::get_if<OtherData>(&u); o && o->keyword == "ENABLED") enabled_.push_back(want);
  return enabled(want);
}

bool Session::enabled(std::string_view ext) const {
  const std::string want = asciiUpper(ext);
  return std::find(enabled_.begin(), enabled_.end(), want) != enabled_.end();
}

Result<NamespaceData> Session::personalNamespace() {
  if (namespace_) return *namespace_;
  NamespaceData d;
  if (hasCap("NAMESPACE")) {
    auto r = run(Command("NAMESPACE"));
    if (!r) return r.error();
    for (const auto& u : r->untagged)
      if (const auto* n = std::get_if<NamespaceData>(&u)) d = *n;
  }
  // Cached even when the server lacks NAMESPACE or names no personal one; an error returns earlier
  // and leaves the next call free to retry.
  namespace_ = d;
  return d;
}

Result<StatusData> Session::status(std::string_view mailbox) {
  auto r = run(statusCommand(mailbox));
  if (!r) return r.error();
  return statusDataOf(*r, mailbox);
}

Result<std::vector<FetchData>> Session::fetch(std::string_view set, std::string_view items, bool uid) {
  auto r = run(Command(uid ? "UID FETCH" : "FETCH").atom(set).atom(items));
  if (!r) return r.error();
  return fetchDataOf(*r);
}

Status Session::fetchEachWithStatus(std::string_view set, std::string_view items, bool uid,
                                    const std::function<Status(FetchData&&)>& each, std::string_view mailbox,
                                    std::optional<StatusData>* counts) {
  // While this is set, handleUntagged gives every FETCH response to each, including those that
  // arrive while STATUS runs. It points at the caller's function, so it must be cleared before
  // returning.
  fetchSink_ = &each;
  sinkError_.reset();
  auto rs =
      runPipelined({std::move(Command(uid ? "UID FETCH" : "FETCH").atom(set).atom(items)), statusCommand(mailbox)});
  fetchSink_ = nullptr;
  std::optional<Error> sinkError = std::move(sinkError_);
  sinkError_.reset();
  if (counts && rs[1]) {
    // The counts may have come while the fetch was still running, so among its data.
    *counts = statusDataOf(*rs[1], mailbox);
    // runPipelined files untagged data with the oldest running command, so a STATUS answered
    // during the FETCH lands in rs[0]. The counts are set before the errors are checked and may be
    // filled even when this call fails.
    if (rs[0] && !(*counts)->messages && !(*counts)->unseen) *counts = statusDataOf(*rs[0], mailbox);
  }
  if (!rs[0]) return rs[0].error();
  if (sinkError) return *sinkError;
  return {};
}

Status Session::store(std::string_view set, bool uid, std::string_view op, std::string_view flags) {
  auto r = run(Command(uid ? "UID STORE" : "STORE").atom(set).atom(op).atom(flags));
  if (!r) return r.error();
  return {};
}

Status Session::uidMove(std::string_view set, std::string_view dest, std::string* copyUID) {
  // MOVE tells COPYUID in an untagged OK before its expunges; COPY in its completion.
  auto note = [&](const CommandResult& r) {
    if (!copyUID) return;
    auto isCopyUID = [](const std::string& code) { return asciiUpper(code.substr(0, 8)) == "COPYUID "; };
    if (isCopyUID(r.result.code)) *copyUID = r.result.code;
    for (const auto& u : r.untagged)
      if (const auto* st = std::get_if<StatusResp>(&u); st && isCopyUID(st->code)) *copyUID = st->code;
  };
  if (hasCap("MOVE")) {
    auto r = run(Command("UID MOVE").atom(set).mailbox(dest));
    if (!r) return r.error();
    note(*r);
    return {};
  }
  auto c = run(Command("UID COPY").atom(set).mailbox(dest));
  // Returning here matters: marking messages deleted after a failed copy would lose them.
  if (!c) return c.error();
  // Reported before the remaining steps, so the caller learns of the copies even if marking or
  // expunging fails.
  note(*c);
  KESTRO_TRY_STATUS(store(set, true, "+FLAGS.SILENT", "(\\Deleted)"));
  if (hasCap("UIDPLUS")) return uidExpunge(set);
  return expunge();
}

Status Session::expunge() {
  auto r = run(Command("EXPUNGE"));
  if (!r) return r.error();
  return {};
}

Status Session::uidExpunge(std::string_view set) {
  auto r = run(Command("UID EXPUNGE").atom(set));
  if (!r) return r.error();
  return {};
}

Status Session::create(std::string_view mailbox) {
  auto r = run(Command("CREATE").mailbox(mailbox));
  if (!r) return r.error();
  return {};
}

Status Session::subscribe(std::string_view mailbox) {
  auto r = run(Command("SUBSCRIBE").mailbox(mailbox));
  if (!r) return r.error();
  return {};
}

// Returns the UID of the new message, or 0 when the server did not tell it; 0 is never a valid
// UID. For "APPENDUID 7 42" the search from offset 10 finds the space after 7, and the rest reads
// as 42.
Result<uint32_t> Session::append(std::string_view mailbox, const std::vector<std::string>& flags,
                                 std::string_view message) {
  std::string fl = "(";
  for (size_t i = 0; i < flags.size(); ++i) fl += (i ? " " : "") + flags[i];
  fl += ")";
  auto r = run(Command("APPEND").mailbox(mailbox).atom(fl).literal(message));
  if (!r) return r.error();
  std::string code = asciiUpper(r->result.code);
  if (code.rfind("APPENDUID ", 0) == 0) {
    size_t sp = code.find(' ', 10);
    if (sp != std::string::npos) {
      try {
        unsigned long long uid = std::stoull(code.substr(sp + 1));
        if (uid > 0 && uid <= UINT32_MAX) return static_cast<uint32_t>(uid);
      } catch (...) {
      }
    }
  }
  return 0u;
}

Status Session::logout() {
  auto r = run(Command("LOGOUT"));
  if (!r) return r.error();
  return {};
}

// Returns once the server has accepted IDLE. From then on idleDone must come before any other
// command, because the server expects nothing but DONE.
Status Session::idleStart() {
  if (!usable()) return Error("connection closed", std::string(kConnClosed));
  idleTag_ = nextTag();
  KESTRO_TRY_STATUS(send(idleTag_ + " IDLE\r\n"));
  for (;;) {
    auto r = next(stallDeadline());
    if (!r) return r.error();
    if (r->kind == Response::Kind::Continuation) return {};
    if (r->kind == Response::Kind::Untagged) {
      handleUntagged(*r, nullptr);
      continue;
    }
    if (r->tag == idleTag_) {
      // The command is already over, and the empty tag makes a later idleDone do nothing.
      idleTag_.clear();
      if (r->result.status == "OK") return Error("server ended IDLE at once");
      return completionError(r->result);
    }
  }
}

Result<Session::IdleEnd> Session::idleWait(Clock::time_point deadline, const std::function<bool()>& wake) {
  // Checked before blocking, because data handled earlier, for instance in idleStart, may already
  // have met the condition.
  if (wake()) return IdleEnd::Woken;
  for (;;) {
    auto r = next(deadline, true);
    if (!r) {
      if (r.error().is(kInterrupted)) return IdleEnd::Interrupted;
      // usable() tells a deadline that merely passed from a timeout that closed the connection.
      // IDLE is still running after Deadline and Woken, so the caller may wait again or call
      // idleDone.
      if (r.error().is(errc::kTimeout) && usable()) return IdleEnd::Deadline;
      return r.error();
    }
    if (r->kind == Response::Kind::Untagged)
      handleUntagged(*r, nullptr);
    else if (r->kind == Response::Kind::Tagged && r->tag == idleTag_) {
      idleTag_.clear();
      return Error("server ended IDLE: " + r->result.status + " " + r->result.text);
    }
    if (wake()) return IdleEnd::Woken;
  }
}

Status Session::idleDone() {
  if (idleTag_.empty()) return {};
  std::string tag = idleTag_;
  idleTag_.clear();
  KESTRO_TRY_STATUS(send("DONE\r\n"));
  // Updates the server sent before it saw DONE still arrive here and go to the handler; only our
  // tag's completion frees the connection for the next command.
  for (;;) {
    auto r = next(stallDeadline());
    if (!r) return r.error();
    if (r->kind == Response::Kind::Untagged)
      handleUntagged(*r, nullptr);
    else if (r->kind == Response::Kind::Tagged && r->tag == tag) {
      if (r->result.status != "OK") return completionError(r->result);
      return {};
    }
  }
}

}  // namespace kestro::mail::imap
