/*
 * Brings the stored messages of a folder in line with the server: those that vanished are dropped
 * and changed flags are applied. prepareReconcile turns on the server's change tracking, and
 * reconcile picks the cheapest query the session and the saved SyncState allow. Each path fills
 * the same two lists, gone and flags, which are handed to the sink at the end. New messages are
 * not fetched here.
 */
#include <algorithm>
#include <ctime>
#include <unordered_set>

#include "mail/imap/client.h"
#include "mail/imap/sync_sink.h"

namespace kestro::mail::imap {

namespace {

// Without modification sequences, the flags of every stored message are asked for this often.
constexpr int64_t kWholeFlagsEvery = 3600;

bool hasFlag(const std::vector<std::string>& flags, std::string_view flag) {
  const std::string want = asciiLower(flag);
  return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return asciiLower(f) == want; });
}

// Flags of the stored messages among the fetched ones.
void collectFlags(const std::vector<UntaggedData>& untagged, const std::unordered_set<uint32_t>& stored,
                  std::vector<SyncSink::Flags>& out, std::unordered_set<uint32_t>* present) {
  for (const auto& u : untagged) {
    const auto* f = std::get_if<FetchData>(&u);
    // Without a UID the data cannot be matched to a stored message.
    if (!f || !f->uid) continue;
    // Noted even when no flags came along, because the UID alone proves that the message still
    // exists.
    if (present) present->insert(*f->uid);
    if (!f->flags || !stored.count(*f->uid)) continue;
    out.push_back({*f->uid, hasFlag(*f->flags, "\\Seen"), hasFlag(*f->flags, "\\Flagged")});
  }
}

}  // namespace

// ENABLE belongs before any mailbox is selected. A refusal is no error: reconcile asks the session
// what is enabled and falls back to plain queries.
Status IMAPClient::prepareReconcile() {
  // QRESYNC brings removals and flag changes in one answer; CONDSTORE alone, the flag changes.
  if (!session_->enable("QRESYNC")) session_->enable("CONDSTORE");
  return {};
}

Status IMAPClient::reconcile(SyncSink& sink, const std::string& folder, const SelectData& sel,
                             model::SyncState& state) {
  const std::string& acct = account_.ID;
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  // Read before state.HighestModSeq is overwritten below, as the old value is the starting point
  // for the change queries.
  const uint64_t known = static_cast<uint64_t>(std::max<int64_t>(state.HighestModSeq, 0));
  const bool qresync = session_->enabled("QRESYNC");
  const bool canModseq = sel.highestModSeq > 0 && (qresync || session_->enabled("CONDSTORE"));
  const bool modseqs = canModseq && known > 0;
  state.HighestModSeq = canModseq ? static_cast<int64_t>(sel.highestModSeq) : 0;
  // Nothing changed since: not even the stored UIDs need reading.
  if (modseqs && sel.highestModSeq == known && sel.exists > 0) return {};
  auto storedList = sink.storedUIDs(acct, folder);
  if (!storedList) return Error::wrap("stored messages of " + folder, storedList.error());
  if (storedList->empty()) return {};
  // An empty mailbox means that all stored messages are gone, with no need to ask the server.
  if (sel.exists == 0) return sink.dropMessages(acct, folder, *storedList);

  const std::unordered_set<uint32_t> stored(storedList->begin(), storedList->end());
  const uint32_t maxStored = *std::max_element(storedList->begin(), storedList->end());
  std::vector<SyncSink::Flags> flags;
  std::vector<uint32_t> gone;

  // The range ends at the highest stored UID, since later messages cannot be in the store. Just
  // changes after the known sequence come back, with removals as VANISHED ranges.
  if (modseqs && qresync) {
    auto r = session_->run(Command("UID FETCH")
                               .atom("1:" + std::to_string(maxStored))
                               .atom("(UID FLAGS)")
                               .atom("(CHANGEDSINCE " + std::to_string(known) + " VANISHED)"));
    if (!r) return Error::wrap("changes in " + folder, r.error());
    collectFlags(r->untagged, stored, flags, nullptr);
    for (const auto& u : r->untagged)
      if (const auto* v = std::get_if<VanishedData>(&u))
        for (uint32_t uid : *storedList)
          if (v->contains(uid)) gone.push_back(uid);
  } else {
    std::unordered_set<uint32_t> present;
    // A server with modification sequences answers the flags of everything once, as the base
    // of the changes asked for afterwards.
    const bool wholeFlags = !modseqs && (canModseq || now - state.FlagsAt >= kWholeFlagsEvery || state.FlagsAt > now);
    if (wholeFlags) {
      // Every message's UID and flags: removals and flags in one answer.
      auto r = session_->run(Command("UID FETCH").atom("1:*").atom("(UID FLAGS)"));
      if (!r) return Error::wrap("flags of " + folder, r.error());
      collectFlags(r->untagged, stored, flags, &present);
      state.FlagsAt = now;
    } else {
      // The search finds what still exists; the second command, sent just with a known sequence,
      // finds changed flags. Pipelining saves a round trip, and rs follows the order of cmds, so
      // rs[1] exists just when modseqs is true.
      std::vector<Command> cmds;
      cmds.push_back(std::move(Command("UID SEARCH").atom("UID").atom("1:" + std::to_string(maxStored))));
      if (modseqs)
        cmds.push_back(std::move(
            Command("UID FETCH").atom("1:*").atom("(UID FLAGS)").atom("(CHANGEDSINCE " + std::to_string(known) + ")")));
      auto rs = session_->runPipelined(cmds);
      if (!rs[0]) return Error::wrap("messages of " + folder, rs[0].error());
      for (const auto& u : rs[0]->untagged)
        if (const auto* s = std::get_if<SearchData>(&u)) present.insert(s->nums.begin(), s->nums.end());
      if (modseqs) {
        if (!rs[1]) return Error::wrap("changes in " + folder, rs[1].error());
        collectFlags(rs[1]->untagged, stored, flags, nullptr);
      }
    }
    for (uint32_t uid : *storedList)
      if (!present.count(uid)) gone.push_back(uid);
  }
  // The change query has brought the flags up to date, so the hourly count starts from now should
  // the server stop giving sequences.
  if (modseqs) state.FlagsAt = now;
  if (auto st = sink.dropMessages(acct, folder, gone); !st) return Error::wrap("remove vanished messages", st.error());
  if (auto st = sink.applyFlags(acct, folder, flags); !st) return Error::wrap("store flags", st.error());
  return {};
}

}  // namespace kestro::mail::imap
