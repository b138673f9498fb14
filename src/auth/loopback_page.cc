/*
 * Builds the closing page of a sign-in in one of ten languages. signInPage passes the browser's
 * Accept-Language header to pickLanguage, which weighs each entry with weight and keeps the best
 * language that the table holds. textsFor then finds that language's row, and the outcome selects
 * one of its three sentences. Nothing is kept between calls, and the table is constant.
 */
#include "auth/loopback_page.h"

#include <array>
#include <optional>

#include "model/html_escape.h"

namespace kestro::auth {

namespace {

// One row for each language. The lang key must be a lower-case primary subtag, because
// pickLanguage compares it with a lower-cased one. The views point at string literals, so they
// stay valid for the whole run.
struct Texts {
  std::string_view lang;
  std::string_view finished;
  std::string_view failed;
  std::string_view foreign;
};

// Romanian keeps its original words; the others say the same.
constexpr std::array<Texts, 10> kTexts = {{
    {"ro", "Autentificarea Microsoft s-a încheiat. Poți închide această pagină și te poți întoarce în Kestro.",
     "Autentificarea Microsoft nu a reușit. Poți închide această pagină.",
     "Răspunsul nu aparține acestei autentificări. Poți închide această pagină."},
    {"en", "Microsoft sign-in finished. You can close this page and return to Kestro.",
     "Microsoft sign-in did not succeed. You can close this page.",
     "This reply does not belong to this sign-in. You can close this page."},
    {"fr", "La connexion Microsoft est terminée. Vous pouvez fermer cette page et revenir à Kestro.",
     "La connexion Microsoft a échoué. Vous pouvez fermer cette page.",
     "Cette réponse n’appartient pas à cette connexion. Vous pouvez fermer cette page."},
    {"de", "Die Microsoft-Anmeldung ist abgeschlossen. Sie können diese Seite schließen und zu Kestro zurückkehren.",
     "Die Microsoft-Anmeldung ist fehlgeschlagen. Sie können diese Seite schließen.",
     "Diese Antwort gehört nicht zu dieser Anmeldung. Sie können diese Seite schließen."},
    {"es", "El inicio de sesión de Microsoft ha terminado. Puedes cerrar esta página y volver a Kestro.",
     "El inicio de sesión de Microsoft no se ha completado. Puedes cerrar esta página.",
     "Esta respuesta no pertenece a este inicio de sesión. Puedes cerrar esta página."},
    {"it", "L’accesso Microsoft è terminato. Puoi chiudere questa pagina e tornare a Kestro.",
     "L’accesso Microsoft non è riuscito. Puoi chiudere questa pagina.",
     "Questa risposta non appartiene a questo accesso. Puoi chiudere questa pagina."},
    {"uk", "Вхід до Microsoft завершено. Можете закрити цю сторінку й повернутися до Kestro.",
     "Не вдалося увійти до Microsoft. Можете закрити цю сторінку.",
     "Ця відповідь не належить до цього входу. Можете закрити цю сторінку."},
    {"ja", "Microsoft へのサインインが完了しました。このページを閉じて Kestro に戻ってください。",
     "Microsoft へのサインインに失敗しました。このページを閉じてください。",
     "この応答はこのサインインのものではありません。このページを閉じてください。"},
    {"zh", "Microsoft 登录已完成。你可以关闭此页面并返回 Kestro。", "Microsoft 登录未成功。你可以关闭此页面。",
     "此响应不属于本次登录。你可以关闭此页面。"},
    {"ko", "Microsoft 로그인이 완료되었습니다. 이 페이지를 닫고 Kestro로 돌아가세요.",
     "Microsoft 로그인에 실패했습니다. 이 페이지를 닫아도 됩니다.",
     "이 응답은 이 로그인에 속하지 않습니다. 이 페이지를 닫아도 됩니다."},
}};

// Strips spaces and tabs at both ends; the result is a view into the same text and copies nothing.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, so the result does not depend on the process's locale as
// std::tolower would.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The weight of one "tag;q=0.8" entry in thousandths; nothing for a malformed weight.
std::optional<int> weight(std::string_view params) {
  // An entry without a q parameter counts as the full weight, 1000.
  int q = 1000;
  while (!params.empty()) {
    const size_t semi = params.find(';');
    const std::string_view p = trim(params.substr(0, semi));
    // params moves on before the checks below, so that their continue cannot loop on the same
    // parameter.
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Parameters other than q are skipped rather than making the entry malformed.
    if (p.size() < 2 || lower(p[0]) != 'q' || p[1] != '=') continue;
    const std::string_view v = trim(p.substr(2));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (v.empty() || (v[0] != '0' && v[0] != '1') || v.size() > 5) return std::nullopt;
    // The longest valid form is "0.123", five characters, and a second character must be the
    // point.
    if (v.size() > 1 && v[1] != '.') return std::nullopt;
    // Whole thousandths avoid floating point: "0.85" gives 8 * 100 + 5 * 10 = 850. At most three
    // digits get here, so scale serves as 100, 10 and 1.
    int frac = 0, scale = 100;
    for (size_t i = 2; i < v.size(); ++i) {
      if (v[i] < '0' || v[i] > '9') return std::nullopt;
      frac += (v[i] - '0') * scale;
      scale /= 10;
    }
    q = (v[0] - '0') * 1000 + frac;
    // A leading 1 allows only zeros after the point: "1.000" gives 1000 and passes, while "1.5"
    // gives 1500 and is refused.
    if (q > 1000) return std::nullopt;
  }
  return q;
}

// The fallback is found by position, so the English row must stay second in kTexts.
const Texts& textsFor(std::string_view lang) {
  for (const auto& t : kTexts)
    if (t.lang == lang) return t;
  return kTexts[1];
}

}  // namespace

// Makes one pass and keeps the heaviest entry that the table knows. For "sv, de-CH;q=0.7,
// en;q=0.8", sv weighs 1000 but has no row, so bestQ stays 0; de then takes it to 700 and en to
// 800, and the answer is "en".
std::string pickLanguage(std::string_view header) {
  std::string best = "en";
  int bestQ = 0;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    const std::string_view entry = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const size_t semi = entry.find(';');
    const std::string_view tag = trim(entry.substr(0, semi));
    const auto q = weight(semi == std::string_view::npos ? std::string_view() : entry.substr(semi + 1));
    // Since bestQ starts at 0, an entry with q=0, which means "not acceptable", is never chosen. A
    // malformed weight drops only its own entry.
    if (!q || *q <= bestQ) continue;  // the first of equal weights wins
    // Only the primary subtag matters: "de-CH" is German, "zh-Hant-TW" Chinese.
    std::string primary;
    // Without a hyphen or underscore find_first_of gives npos, and the whole tag is taken. A "*"
    // entry matches no row and so changes nothing.
    for (char c : tag.substr(0, tag.find_first_of("-_"))) primary += lower(c);
    for (const auto& t : kTexts)
      if (t.lang == primary) {
        best = primary;
        // Raised only on a match, so a language without a row cannot shut out a lighter one that
        // has a row.
        bestQ = *q;
      }
  }
  // This is "en" or a key of the table, never other text from the header.
  return best;
}

std::string signInPage(SignInOutcome outcome, std::string_view acceptLanguage) {
  const std::string lang = pickLanguage(acceptLanguage);
  const Texts& t = textsFor(lang);
  // Any outcome other than Finished and Failed falls to the foreign text, so a new enum value
  // needs its own branch here.
  const std::string_view text = outcome == SignInOutcome::Finished ? t.finished
                                : outcome == SignInOutcome::Failed ? t.failed
                                                                   : t.foreign;
  std::string page = "<!doctype html><html lang=\"";
  // The lang attribute tells the browser which language the text is in, for example for choosing
  // fonts or a screen reader's voice.
  model::appendEscapedHTML(page, lang);
  page +=
      "\"><head><meta charset=\"utf-8\"><title>Kestro</title></head>"
      "<body style=\"font-family:sans-serif;margin:3em\"><p>";
  model::appendEscapedHTML(page, text);
  page += "</p></body></html>";
  return page;
}

}  // namespace kestro::auth
