/*
 * Holds the welcome screen's wording as three constant tables, one per language, and picks the one
 * that fits the resolved display language. Each table lists 19 short texts, then the section lists
 * of the four documents, then views of the full documents, which are compiled in as character
 * arrays. The drawing code reads the tables by number, so a number must mean the same text in all
 * three. A table is built on first use and stays until the program ends, so callers may keep
 * references to it.
 */
#include "launcher/shell/first_run_copy.hpp"

#include "launcher/shell/i18n.hpp"

namespace qz_launcher::first_run_copy {

namespace {

// The full documents, embedded from launcher/shell/documents/ as written there.
constexpr char kEulaEn[] =
#include "first_run_eula_en.inc"
    ;
// The included file supplies just the initialiser; the semicolon after it ends the declaration.
constexpr char kEulaKo[] =
#include "first_run_eula_ko.inc"
    ;
constexpr char kEulaJa[] =
#include "first_run_eula_ja.inc"
    ;
constexpr char kPrivacyEn[] =
#include "first_run_privacy_en.inc"
    ;
constexpr char kPrivacyKo[] =
#include "first_run_privacy_ko.inc"
    ;
constexpr char kPrivacyJa[] =
#include "first_run_privacy_ja.inc"
    ;
constexpr char kDpaEn[] =
#include "first_run_dpa_en.inc"
    ;
constexpr char kDpaKo[] =
#include "first_run_dpa_ko.inc"
    ;
constexpr char kDpaJa[] =
#include "first_run_dpa_ja.inc"
    ;

// The array's size is known to the compiler and counts the closing zero, so the view is one
// shorter: "abc" has N = 4 and gives 3 characters. The view stays valid because the arrays last as
// long as the program.
template <std::size_t N>
constexpr std::string_view view(const char (&text)[N]) {
  return std::string_view(text, N - 1);
}

}  // namespace

// The position in the first list is the text's number: 0 and 1 greet, 2 to 4 are the statements
// beside the boxes, 5 to 7 their hints, 8 to 14 buttons and notes, 15 to 18 the titles. The titles
// run EULA, Privacy Policy, DPA, marketing, while the summaries and full texts put marketing
// before the DPA.
const Copy& en() {
  static const Copy c{
      {"Your computer. Within reach.", "Continue familiar work, wherever you are.",
       "I agree to the End User License Agreement.", "I have read the Privacy Policy.",
       "I agree to receive marketing messages.", "Required",
       "Required acknowledgement · collection, use and international transfers",
       "Optional · basic service is unaffected", "View", "Data Processing Agreement", "Agree and get started",
       "Device permissions are explained when a feature needs them.", "Close", "Open full document",
       "Review draft · effective date not set", "End User License Agreement", "Privacy Policy",
       "Data Processing Agreement", "Marketing messages"},
      {{{{"Use of the software", "You may install and use Quenzel on computers you are allowed to use. Connect only to computers whose owner agrees."},
         {"No warranty in this draft", "This review draft describes intended terms only and has no legal effect."}},
        {{"What is collected", "Account e-mail, device names and connection records needed to connect your computers."},
         {"How it is used", "To sign you in, list your computers and set up connections; not for advertising."},
         {"Where it goes", "Connections run directly between your computers where possible; relays carry only encrypted data."},
         {"International transfers", "Service data may be processed outside your country under equivalent safeguards."},
         {"Your choices", "You can sign out, remove devices and withdraw optional preferences at any time."}},
        {{"What you receive", "Occasional product news, if you opt in."},
         {"Your choice", "Optional; the basic service works the same without it."}},
        {{"Scope", "For companies that let Quenzel process their members' data."},
         {"Processing", "Only on the company's instructions, for providing the service."},
         {"Status", "This is a review draft; no agreement is executed by this screen."}}}},
      {view(kEulaEn), view(kPrivacyEn), view(kPrivacyEn), view(kDpaEn)}};
  return c;
}

// A string left out here would still compile: those after it would move up one number and the last
// would be empty. Additions go at the same place in all three tables.
const Copy& ko() {
  static const Copy c{
      {"내 컴퓨터를, 내 손 안에.", "어디서든 익숙한 작업을 이어가세요.", "이용약관 EULA에 동의합니다.",
       "개인정보처리방침을 확인했습니다.", "마케팅 정보 수신에 동의합니다.", "필수",
       "필수 확인 · 수집·이용 및 국외 이전 안내", "선택 · 기본 이용에 영향 없음", "보기", "개인정보 처리위탁 계약 DPA",
       "동의하고 시작하기", "기기 권한은 필요한 기능을 사용할 때 안내합니다.", "닫기", "전체 문서 보기",
       "검토용 초안 · 시행일 미정", "이용약관 EULA", "개인정보처리방침", "개인정보 처리위탁 계약 DPA", "마케팅 정보 수신"},
      {{{{"소프트웨어 사용", "사용이 허락된 컴퓨터에 Quenzel을 설치해 사용할 수 있습니다. 소유자가 동의한 컴퓨터에만 연결하세요."},
         {"이 초안의 보증 없음", "이 검토용 초안은 의도한 조건을 설명할 뿐 법적 효력이 없습니다."}},
        {{"수집 항목", "컴퓨터 연결에 필요한 계정 이메일, 기기 이름과 연결 기록입니다."},
         {"이용 목적", "로그인, 컴퓨터 목록 표시와 연결 설정에만 쓰며 광고에 쓰지 않습니다."},
         {"전송 경로", "가능하면 컴퓨터끼리 직접 연결하며 중계 서버는 암호화된 데이터만 전달합니다."},
         {"국외 이전", "서비스 데이터는 동등한 보호 조치 아래 국외에서 처리될 수 있습니다."},
         {"선택권", "언제든 로그아웃하고 기기를 삭제하며 선택 항목을 철회할 수 있습니다."}},
        {{"받는 정보", "동의한 경우 가끔 제품 소식을 받습니다."}, {"선택", "선택 사항이며 동의하지 않아도 기본 이용은 같습니다."}},
        {{"범위", "Quenzel이 구성원의 데이터를 처리하도록 허용한 회사에 적용됩니다."},
         {"처리", "서비스 제공을 위해 회사의 지시에 따라서만 처리합니다."},
         {"상태", "검토용 초안이며 이 화면으로 계약이 체결되지 않습니다."}}}},
      {view(kEulaKo), view(kPrivacyKo), view(kPrivacyKo), view(kDpaKo)}};
  return c;
}

const Copy& ja() {
  static const Copy c{
      {"いつものパソコンを、手の中に。", "どこからでも、いつもの作業を。", "エンドユーザー利用許諾契約に同意します。",
       "プライバシーポリシーを確認しました。", "マーケティング情報の受信に同意します。", "必須",
       "確認必須 · 収集・利用と国外移転のご案内", "任意 · 基本サービスに影響しません", "見る", "個人データ処理契約 DPA",
       "同意して始める", "端末の権限は必要な機能を使うときに案内します。", "閉じる", "全文を見る",
       "確認用草案 · 施行日未定", "エンドユーザー利用許諾契約", "プライバシーポリシー", "個人データ処理契約 DPA",
       "マーケティング情報の受信"},
      {{{{"ソフトウェアの利用", "利用を許可されたコンピューターに Quenzel をインストールして使用できます。所有者が同意したコンピューターにのみ接続してください。"},
         {"この草案の保証", "この確認用草案は意図した条件を説明するもので、法的効力はありません。"}},
        {{"収集する情報", "コンピューターの接続に必要なアカウントのメール、端末名、接続記録です。"},
         {"利用目的", "サインイン、コンピューター一覧の表示、接続の設定にのみ使い、広告には使いません。"},
         {"送信経路", "可能な場合はコンピューター同士で直接接続し、中継サーバーは暗号化されたデータのみを運びます。"},
         {"国外移転", "サービスのデータは同等の保護措置のもとで国外で処理される場合があります。"},
         {"選択", "いつでもサインアウト、端末の削除、任意の設定の撤回ができます。"}},
        {{"受け取る情報", "同意した場合、ときどき製品のお知らせが届きます。"}, {"選択", "任意です。同意しなくても基本サービスは同じです。"}},
        {{"範囲", "Quenzel にメンバーのデータの処理を許可した会社に適用されます。"},
         {"処理", "サービス提供のため、会社の指示に従ってのみ処理します。"},
         {"状態", "確認用草案であり、この画面で契約は締結されません。"}}}},
      {view(kEulaJa), view(kPrivacyJa), view(kPrivacyJa), view(kDpaJa)}};
  return c;
}

// The language is looked up on each call, so a caller that asks every frame follows a change.
// Anything but Korean and Japanese gets English.
const Copy& current() {
  switch (i18n::resolved()) {
    case i18n::kKorean: return ko();
    case i18n::kJapanese: return ja();
    default: return en();
  }
}

}  // namespace qz_launcher::first_run_copy
