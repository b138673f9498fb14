#include "service/service.h"

#include <unicode/unistr.h>

#include <iostream>

#include "mail/imap/client.h"
#include "platform/text.h"
#include "search/index.h"
#include "storage/data_dir.h"
#include "storage/eml_store.h"
#include "storage/kv.h"
#include "storage/msg_index.h"

namespace kestro::service {

Service::Service(std::string dir) : dataDir_(std::move(dir)), closing_(std::make_shared<mail::imap::StopSignal>()) {}

Service::~Service() {
  Close();
}

Result<std::unique_ptr<Service>> Service::New() {
  auto dir = storage::DataDir();
  if (!dir) return Error::wrap("data dir", dir.error());
  return NewAt(*dir);
}

Result<std::unique_ptr<Service>> Service::NewAt(const std::string& dir) {
  std::unique_ptr<Service> s(new Service(dir));
  auto kv = storage::KV::OpenKV(dir + "/kv.db");
  if (!kv) return kv.error();
  s->kv_ = std::move(*kv);
  auto index = search::Index::Open(dir + "/index");
  if (!index) {
    (void)s->kv_->Close();
    return index.error();
  }
  s->index_ = std::move(*index);
  auto mi = storage::MsgIndex::OpenMsgIndex(dir + "/messages.db");
  if (!mi) {
    (void)s->index_->Close();
    (void)s->kv_->Close();
    return mi.error();
  }
  s->mi_ = std::move(*mi);
  s->syncIntervalMin_ = std::max<int64_t>(0, s->kv_->GetSyncIntervalMin());
  s->eml_ = std::make_unique<storage::EMLStore>(dir);
  s->migrateMetasToIndex();
  return s;
}

void Service::migrateMetasToIndex() {
  if (kv_->GetSetting("msgindex_migrated") == "1") return;
  // Recorded as done only when every folder was copied; otherwise the next start tries again.
  auto copied = [&]() -> Status {
    auto accounts = kv_->ListAccounts();
    if (!accounts) return accounts.error();
    for (const auto& a : *accounts) {
      auto folders = kv_->ListFolders(a.ID);
      if (!folders) return folders.error();
      for (const auto& f : *folders) {
        auto metas = kv_->ListMessageMetas(a.ID, f.Name);
        if (!metas) return metas.error();
        if (metas->empty()) continue;
        if (auto st = mi_->UpsertMetas(*metas); !st) return st.error();
      }
    }
    return kv_->SetSetting("msgindex_migrated", "1");
  }();
  if (!copied) logFailure("metadata migration failed, retried at the next start: " + copied.error().message());
}

void Service::logFailure(const std::string& text) {
  std::lock_guard lock(logMu_);
  std::cerr << "kestro: " << text << std::endl;
}

void Service::Close() {
  std::call_once(closeOnce_, [this] {
    closing_->close();
    stopAllWatchers();
    pollCv_.notify_all();
    tasks_.wait();
    loops_.wait();
    if (index_) (void)index_->Close();
    if (mi_) mi_->Close();
    if (kv_) (void)kv_->Close();
  });
}

void Service::SetOffline(bool offline) {
  {
    std::unique_lock lock(offlineMu_);
    offline_ = offline;
  }
  if (offline)
    stopAllWatchers();
  else
    StartWatchers();
}

bool Service::IsOffline() const {
  std::shared_lock lock(offlineMu_);
  return offline_;
}

void Service::WaitBackground() {
  tasks_.wait();
}

Result<std::string> Service::uniqueID(std::string_view base) {
  const std::string b = base.empty() ? "account" : std::string(base);
  for (uint64_t n = 1;; ++n) {
    std::string candidate = n == 1 ? b : b + "-" + std::to_string(n);
    auto taken = kv_->GetAccount(candidate);
    if (taken) continue;
    // Only a record known to be absent frees the identifier; a store error is no answer.
    if (!taken.error().is(errc::kNotFound)) return taken.error();
    return candidate;
  }
}

std::string slug(std::string_view text) {
  std::string out;
  for (unsigned char c : platform::toLower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else if (c == '-' || c == '.' || c == '@' || c == '_')
      out += '-';
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string accountColor(std::string_view id) {
  static constexpr const char* kPalette[] = {"#0F6CBD", "#107C10", "#A4262C", "#8764B8",
                                             "#C19C00", "#038387", "#CA5010"};
  uint64_t sum = 0;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())));
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    sum += static_cast<uint64_t>(c);
    i += U16_LENGTH(c);
  }
  return kPalette[sum % 7];
}

}  // namespace kestro::service
