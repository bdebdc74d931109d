// Renders the built-in pages in a real WebKitGTK view: each case sets the
// system language and `__CN` as the update window would, runs the scripts the
// app sends, reads the page back and saves a screenshot.
//   trang_thu <giao-dien dir> <screenshot dir>
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/core/recovery.hpp"
#include "trang_cap_nhat.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The four deleters in this group let std::unique_ptr own C handles, so early returns still
// release them. unique_ptr skips the deleter for a null pointer, so none of them needs its own
// null test. Each library has its own release call, and pairing a handle with the wrong deleter
// would corrupt memory.
struct BoGError {
  void operator()(GError* e) const { g_error_free(e); }
};
// Takes a gpointer so that one deleter serves any GObject type; it drops one reference, which
// frees the object only if that was the last.
struct BoGObject {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct BoCairo {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct BoGChar {
  void operator()(gchar* s) const { g_free(s); }
};

// Runs the main loop until xong() or ms have passed.
template <class F>
bool cho(F xong, int ms) {
  // The monotonic clock counts microseconds, so ms is multiplied by 1000 after widening to 64
  // bits; wall-clock changes do not move the deadline.
  gint64 het = g_get_monotonic_time() + gint64{ms} * 1000;
  // The condition is tested before the deadline, so a wait that is already satisfied returns true
  // even with ms at 0.
  while (!xong()) {
    if (g_get_monotonic_time() > het) return false;
    // FALSE keeps the iteration from blocking when nothing is pending; otherwise an idle loop
    // could sleep past the deadline. The 2000 microsecond pause below keeps the polling from using
    // a whole core.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}
// Waits by running the main loop with a condition that never holds. A plain sleep would stop GTK
// and WebKit callbacks for that time, and the page would not progress.
void ngu(int ms) {
  cho([] { return false; }, ms);
}

// Carries the outcome from the asynchronous callback back to the waiting caller. gia_tri without a
// value means failure, while an empty string is a valid result.
struct KetQua {
  bool xong = false;
  std::optional<std::string> gia_tri;
  std::string loi;
};

// Evaluates js in the page; its value as text (JSON for objects via the script itself).
std::optional<std::string> chay_trong_trang(WebKitWebView* v, const std::string& js, std::string* loi) {
  KetQua kq;
  webkit_web_view_evaluate_javascript(
      v, js.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* r, gpointer p) {
        auto* k = static_cast<KetQua*>(p);
        GError* e = nullptr;
        JSCValue* val = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), r, &e);
        // Takes ownership of the error before the branches, so it is freed on both paths; it stays
        // null when evaluation succeeded.
        std::unique_ptr<GError, BoGError> loi(e);
        if (val) {
          std::unique_ptr<JSCValue, BoGObject> giu(val);
          // The conversion returns a newly allocated string that the caller must free. Any
          // JavaScript value becomes text here, so the number 0 arrives as "0" and undefined as
          // "undefined".
          std::unique_ptr<gchar, BoGChar> s(jsc_value_to_string(val));
          k->gia_tri = s ? s.get() : "";
        } else {
          k->loi = loi ? loi->message : "evaluate failed";
        }
        k->xong = true;
      },
      &kq);
  if (!cho([&] { return kq.xong; }, 10000)) kq.loi = "script timed out";
  if (loi) *loi = kq.loi;
  return kq.gia_tri;
}

// Saves the visible part of the page as a PNG, using the same start-then-pump pattern as
// chay_trong_trang. Returns false on a timeout, a missing surface or a failed write, without
// telling these apart.
bool chup(WebKitWebView* v, const fs::path& ra) {
  struct Anh {
    bool xong = false;
    std::unique_ptr<cairo_surface_t, BoCairo> mat;
  } anh;
  webkit_web_view_get_snapshot(
      v, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* o, GAsyncResult* r, gpointer p) {
        auto* a = static_cast<Anh*>(p);
        GError* e = nullptr;
        // The finish call hands over a surface the caller owns, or null on error. The error text
        // is dropped because the null surface already makes chup return false.
        a->mat.reset(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), r, &e));
        if (e) g_error_free(e);
        a->xong = true;
      },
      &anh);
  // The order matters: mat is looked at only once the wait has succeeded.
  if (!cho([&] { return anh.xong; }, 10000) || !anh.mat) return false;
  return cairo_surface_write_to_png(anh.mat.get(), ra.c_str()) == CAIRO_STATUS_SUCCESS;
}

// What the update page shows, read back as one JSON object.
const char* DOC_CAP_NHAT = R"JS(
(function () {
  var $ = function (id) { return document.getElementById(id); };
  var day = $('day'), ray = day.parentNode;
  var a = day.getAnimations ? day.getAnimations() : [];
  return JSON.stringify({
    lang: document.documentElement.lang, title: document.title,
    td: $('td').textContent, ban: $('ban').textContent, buoc: $('buoc').textContent,
    pt: $('pt').textContent, nho: $('nho').textContent,
    hop: $('hop').className, day: day.className,
    rong: String(Math.round(day.getBoundingClientRect().width / ray.getBoundingClientRect().width * 100)),
    mau_day: getComputedStyle(day).backgroundColor,
    nen: getComputedStyle(document.body).backgroundColor,
    chu: getComputedStyle(document.body).color,
    ray: getComputedStyle(ray).backgroundColor,
    lap: a.length ? String(a[0].effect.getTiming().iterations) + ' ' + a[0].effect.getTiming().direction : '',
    chon_chu: getComputedStyle(document.body).webkitUserSelect
  });
})()
)JS";

// The read-back for the offline page. Its values must all be strings, because main fetches them
// with get<std::string>, which throws on other JSON types; hence String() around the script count.
// Some fields join several values with spaces: nut is display, href and text, so a link without an
// href reads "none  Thử ngay" with two spaces. The field p takes the first paragraph in the
// document, while lai selects its paragraph by class.
const char* DOC_INDEX = R"JS(
(function () {
  var q = function (s) { return document.querySelector(s); };
  var b = getComputedStyle(document.body), v = getComputedStyle(q('.vuong'));
  var h = getComputedStyle(q('h1')), p = getComputedStyle(q('p')), hop = getComputedStyle(q('.hop'));
  return JSON.stringify({
    lang: document.documentElement.lang, title: document.title,
    h1: q('h1').textContent, p: q('p').textContent,
    lai: q('p.lai').innerText, lai_co: getComputedStyle(q('p.lai')).fontSize + ' ' + getComputedStyle(q('p.lai')).opacity,
    nut: getComputedStyle(q('#retry-now')).display + ' ' + (q('#retry-now').getAttribute('href') || '') + ' ' +
         q('#retry-now').textContent,
    nut_nen: getComputedStyle(q('#retry-now')).backgroundImage,
    script: String(document.scripts.length),
    nen: b.backgroundColor, chu: b.color, font: b.fontFamily,
    hop: hop.maxWidth + ' ' + hop.paddingLeft + ' ' + hop.paddingRight,
    vuong: v.width + ' ' + v.height + ' ' + v.borderRadius + ' ' + v.marginBottom,
    vuong_nen: v.backgroundImage,
    h1_co: h.fontSize + ' ' + h.marginBottom,
    p_co: p.fontSize + ' ' + p.opacity + ' ' + p.lineHeight
  });
})()
)JS";

// One row of the table. bang_ca fills it by position, so inserting or reordering fields silently
// shifts values wherever the types still convert. The last three have defaults so that most rows
// can stop at mong; a row that sets co must first spell out both flags.
struct Ca {
  std::string ten;
  std::string trang;                                             // file under giao-dien
  std::string ngon_ngu;                                          // navigator.language
  // With nullopt no version script is injected at all, which differs from a pair holding an empty
  // current version: that one still injects and expects just the new version, "1.5.0".
  std::optional<std::pair<std::string, std::string>> phien_ban;  // hien, moi -> __CN
  std::vector<std::string> kich_ban;                             // scripts the app sends after load
  // Fields not listed here are not compared. A name the read-back does not return is compared as
  // "<missing>", so a misspelt key fails the case instead of passing unnoticed.
  std::vector<std::pair<std::string, std::string>> mong;         // field -> expected
  bool toi = false;                                              // dark colour scheme
  bool ket_thuc_hoat_hinh = false;                               // finish the bar's animation before reading
  std::uint64_t co = 0;                                          // patch set's size -> __CN.co
};

// Builds the script injected at document start, before the page's own scripts, so they already see
// the chosen language. The getters go on Navigator.prototype, where the browser defines these
// properties, and both language and languages are replaced so that they agree.
std::string kich_ban_dau(const Ca& c) {
  // dump() yields a quoted and escaped literal that can be pasted into JavaScript: vi becomes "vi"
  // with its quotes, and an empty language becomes a pair of quotes rather than a syntax error.
  std::string l = json(c.ngon_ngu).dump();
  std::string s =
      "Object.defineProperty(Navigator.prototype, 'language', {configurable: true, get: function () { return " + l +
      "; }});\nObject.defineProperty(Navigator.prototype, 'languages', {configurable: true, get: function () "
      "{ return [" +
      l + "]; }});\n";
  // co reaches the page only through this call, so a case that sets a size without phien_ban has
  // no effect on the page.
  if (c.phien_ban) s += kv::kich_ban_cn(c.phien_ban->first, c.phien_ban->second, c.co);
  return s;
}

// Builds a progress call from a percentage and a byte count. A percentage of -1 stands for an
// unknown total: the page is then expected to show just the amount and keep the moving bar. The
// guard before the call makes a page lacking the function yield undefined instead of an error, so
// the failure shows up in the compared fields.
std::string tien_do(std::int64_t pt, std::uint64_t da) {
  return "window.cnTienDo && window.cnTienDo(" + std::to_string(pt) + ", " + std::to_string(da) + ")";
}

// The table main walks through. Names double as PNG file names, so they must be unique and valid
// in a path. Sizes are expected in units of 1048576 bytes with one decimal: 4404019 gives "4.2 MB"
// and 70254592 gives "67.0 MB". The offline page's wait is expected in whole seconds rounded up,
// so 11200 ms reads as 12 seconds.
std::vector<Ca> bang_ca() {
  const std::pair<std::string, std::string> V{"1.4.2", "1.5.0"};
  // The install step is expected to fill the bar to 100 and clear the amount text, even when no
  // progress was sent before it.
  const std::string BUOC_CAI = "window.cnBuoc && window.cnBuoc('cai')";
  const std::string BUOC_MO_LAI = "window.cnBuoc && window.cnBuoc('mo_lai')";
  // After an error the bar is expected at full width in another colour with step and amount
  // emptied, whatever progress came earlier: the zh-TW row sends 30 percent first and still
  // expects 100.
  const std::string LOI = "window.cnLoi && window.cnLoi()";
  return {
      {"vi-cho",
       "cap-nhat.html",
       "vi",
       V,
       {},
       {{"lang", "vi"},
        {"title", "Kestrova"},
        {"td", "Đang cập nhật Kestrova"},
        {"ban", "1.4.2 → 1.5.0"},
        {"buoc", "Đang tải bản mới"},
        {"pt", ""},
        {"nho", "Ứng dụng sẽ tự khởi động lại!"},
        {"hop", "hop"},
        {"day", "day mo"},
        {"rong", "35"},
        {"lap", "8 alternate"},
        {"nen", "rgb(245, 246, 251)"},
        {"chu", "rgb(43, 45, 51)"},
        {"ray", "rgb(226, 228, 236)"},
        {"chon_chu", "none"}}},
      // The back-and-forth motion ends: after its eight passes nothing keeps running.
      {"vi-cho-het-8-luot",
       "cap-nhat.html",
       "vi",
       V,
       {},
       {{"day", "day mo"}, {"lap", ""}, {"rong", "35"}},
       false,
       true},
      {"vi-dang-tai",
       "cap-nhat.html",
       "vi",
       V,
       {tien_do(0, 4096), tien_do(42, 4404019)},
       {{"day", "day"},
        {"rong", "42"},
        {"pt", "42% · 4.2 MB"},
        {"buoc", "Đang tải bản mới"},
        {"mau_day", "rgb(26, 190, 23)"},
        {"lap", ""}}},
      {"en-khong-tong",
       "cap-nhat.html",
       "en",
       V,
       {tien_do(-1, 5242880)},
       {{"td", "Updating Kestrova"},
        {"pt", "5.0 MB"},
        {"day", "day mo"},
        {"rong", "35"},
        {"buoc", "Downloading the new version"}}},
      {"en-phien-ban-loc",
       "cap-nhat.html",
       "en-US",
       std::pair<std::string, std::string>{"1.4.2", "1.5.0+b7' é"},
       {},
       {{"ban", "1.4.2 → 1.5.0b7"}}},
      {"en-chi-ban-moi",
       "cap-nhat.html",
       "en",
       std::pair<std::string, std::string>{"", "1.5.0"},
       {},
       {{"ban", "1.5.0"}}},
      {"en-khong-cn", "cap-nhat.html", "en", std::nullopt, {}, {{"ban", ""}, {"td", "Updating Kestrova"}}},
      {"es-419-cai",
       "cap-nhat.html",
       "es-419",
       V,
       {tien_do(100, 1000000), BUOC_CAI},
       {{"td", "Actualizando Kestrova"},
        {"buoc", "Instalando"},
        {"pt", ""},
        {"day", "day"},
        {"rong", "100"},
        {"nho", "¡La aplicación se reiniciará sola!"}}},
      {"pt-BR-mo-lai",
       "cap-nhat.html",
       "pt-BR",
       V,
       {BUOC_CAI, BUOC_MO_LAI},
       {{"td", "Atualizando o Kestrova"}, {"buoc", "Pronto, reiniciando"}, {"pt", ""}, {"rong", "100"}}},
      {"zh-TW-loi",
       "cap-nhat.html",
       "zh-TW",
       V,
       {tien_do(30, 300000), LOI},
       {{"td", "正在更新 Kestrova"},
        {"hop", "hop loi"},
        {"day", "day"},
        {"rong", "100"},
        {"buoc", ""},
        {"pt", ""},
        {"nho", "暂时无法更新，下次打开时会重试。"},
        {"mau_day", "rgb(217, 130, 43)"}}},
      {"de-ve-en",
       "cap-nhat.html",
       "de",
       V,
       {"window.cnBuoc && window.cnBuoc('khong_co')"},
       {{"td", "Updating Kestrova"}, {"buoc", ""}, {"rong", "100"}}},
      {"th-dang-tai",
       "cap-nhat.html",
       "th-TH",
       V,
       {tien_do(67, 70254592)},
       {{"td", "กำลังอัปเดต Kestrova"}, {"pt", "67% · 67.0 MB"}}},
      {"ru-loi",
       "cap-nhat.html",
       "ru",
       V,
       {LOI},
       {{"nho", "Не удалось обновить. Попробуем снова при следующем запуске."}}},
      {"id-cai",
       "cap-nhat.html",
       "id-ID",
       V,
       {"window.cnBuoc && window.cnBuoc('cai')"},
       {{"td", "Memperbarui Kestrova"}, {"buoc", "Memasang"}}},
      {"khong-ngon-ngu-ve-en", "cap-nhat.html", "", V, {}, {{"td", "Updating Kestrova"}}},
      {"vi-toi-dang-tai",
       "cap-nhat.html",
       "vi",
       V,
       {tien_do(58, 6081740)},
       {{"nen", "rgb(28, 29, 34)"}, {"chu", "rgb(232, 233, 238)"}, {"ray", "rgb(51, 53, 61)"}},
       true},
      // A patch set: its size is shown before the first byte, then counted up to.
      {"vi-ban-va",
       "cap-nhat.html",
       "vi",
       V,
       {},
       {{"pt", "1.2 MB"}, {"day", "day mo"}, {"buoc", "Đang tải bản mới"}},
       false,
       false,
       1258291},
      {"en-ban-va-dang-tai",
       "cap-nhat.html",
       "en",
       V,
       {tien_do(50, 629146), tien_do(100, 1258291)},
       {{"pt", "100% · 1.2 / 1.2 MB"}, {"rong", "100"}},
       false,
       false,
       1258291},
      // The patch could not be used: the page says so, and the archive's count starts again
      // without the patch's size.
      {"en-du-phong",
       "cap-nhat.html",
       "en",
       V,
       {tien_do(30, 377487), "window.cnDuPhong && window.cnDuPhong()"},
       {{"nho", "The patch could not be used, downloading the full version"},
        {"buoc", "Downloading the new version"},
        {"pt", ""},
        {"rong", "0"},
        {"hop", "hop"}},
       false,
       false,
       1258291},
      {"vi-du-phong-dang-tai",
       "cap-nhat.html",
       "vi",
       V,
       {"window.cnDuPhong && window.cnDuPhong()", tien_do(10, 3670016)},
       {{"pt", "10% · 3.5 MB"}, {"nho", "Không dùng được bản vá, đang tải bản đầy đủ"}, {"rong", "10"}},
       false,
       false,
       1258291},
      {"index",
       "index.html",
       "vi",
       std::nullopt,
       {},
       {{"lang", "vi"},
        {"title", "Kestrova"},
        {"h1", "Không kết nối được"},
        {"p", "Máy chưa vào được mạng, hoặc máy chủ đang bận. Kiểm tra kết nối rồi mở lại ứng dụng."},
        {"script", "0"},
        {"nen", "rgb(245, 246, 251)"},
        {"chu", "rgb(64, 64, 65)"},
        {"font", "\"Segoe UI\", Arial, sans-serif"},
        {"hop", "420px 24px 24px"},
        {"vuong", "42px 42px 12px 18px"},
        {"vuong_nen", "linear-gradient(135deg, rgb(95, 210, 93), rgb(26, 190, 23))"},
        {"h1_co", "17px 8px"},
        {"p_co", "13.5px 0.7 20.25px"},
        // Opened without the app's word on the next try: the line says only that it retries.
        {"lai", "Ứng dụng tự kết nối lại khi có mạng, khi bạn quay lại cửa sổ này và định kỳ."},
        {"lai_co", "13.5px 0.7"},
        {"nut", "none  Thử ngay"}}},
      // The window's watcher tells the page when the next try is, and where "try now" goes.
      {"index-cho-thu-lai",
       "index.html",
       "vi",
       std::nullopt,
       {shell::recovery::retry_status_script(std::chrono::milliseconds(11200), "http://tt.vn:8080/")},
       {{"h1", "Không kết nối được"},
        {"p", "Máy chưa vào được mạng, hoặc máy chủ đang bận. Kiểm tra kết nối rồi mở lại ứng dụng."},
        {"script", "0"},
        {"lai",
         "Ứng dụng tự kết nối lại khi có mạng, khi bạn quay lại cửa sổ này và định kỳ: lần thử tới sau 12 giây."},
        {"nut", "inline-block http://tt.vn:8080/ Thử ngay"},
        {"nut_nen", "linear-gradient(135deg, rgb(95, 210, 93), rgb(26, 190, 23))"}}},
      {"index-dang-thu",
       "index.html",
       "vi",
       std::nullopt,
       {shell::recovery::retry_status_script(std::chrono::milliseconds(300), "http://tt.vn:8080/"),
        shell::recovery::retry_status_script(std::nullopt, "http://tt.vn:8080/")},
       {{"lai", "Ứng dụng tự kết nối lại khi có mạng, khi bạn quay lại cửa sổ này và định kỳ: đang thử kết nối."},
        {"nut", "none http://tt.vn:8080/ Thử ngay"}}},
  };
}

}  // namespace

// Runs the cases one after another in a single window and keeps going after a failure, so one run
// reports every broken case. Exits with 2 for wrong arguments, 1 if a case failed and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: trang_thu <giao-dien dir> <screenshot dir>\n";
    return 2;
  }
  // Needs a display: gtk_init ends the program if it cannot open one. It may also remove GTK's own
  // options from argv, so the paths are read after it.
  gtk_init(&argc, &argv);
  const fs::path nguon = argv[1], ra = argv[2];
  fs::create_directories(ra);

  GtkWidget* cua_so = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(cua_so), 460, 250);
  gtk_window_set_resizable(GTK_WINDOW(cua_so), FALSE);

  // One view for every case, as the update window has one; each case swaps the
  // document-start script and loads the page afresh.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  GtkWidget* w = webkit_web_view_new_with_user_content_manager(ucm);  // takes its own reference
  // The raw pointer stays usable after this because the view holds its own reference, so ucm must
  // not be touched once the window is destroyed.
  g_object_unref(ucm);
  auto* v = WEBKIT_WEB_VIEW(w);
  gtk_container_add(GTK_CONTAINER(cua_so), w);
  gtk_widget_show_all(cua_so);
  // The signal handler keeps a pointer to this flag, so it has to live as long as the view does.
  bool tai_xong = false;
  // WebKit reports a finished load after a failed one too, so this flag means loading has ended,
  // not that the right page is there; a missing file is caught by the read-back.
  g_signal_connect(v, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                   }),
                   &tai_xong);

  int hong = 0;
  for (const Ca& c : bang_ca()) {
    // Set for every case, including light ones, because the setting is global to the process and a
    // dark case would otherwise colour those after it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", c.toi ? TRUE : FALSE, nullptr);
    std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> us(
        webkit_user_script_new(kich_ban_dau(c).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
        webkit_user_script_unref);
    // Scripts pile up in the manager across loads. Without this, a case without versions would
    // still receive the __CN of the case before it.
    webkit_user_content_manager_remove_all_scripts(ucm);
    webkit_user_content_manager_add_script(ucm, us.get());

    // The offline page fills the main window; the update page has a small one of its own.
    if (c.trang == "index.html")
      gtk_widget_set_size_request(w, 720, 420);
    else
      gtk_widget_set_size_request(w, 460, 250);
    // GTK does not shrink a window below its child's size request, so asking for 1x1 settles on
    // the size requested above, also when going from the large page back to the small one.
    gtk_window_resize(GTK_WINDOW(cua_so), 1, 1);
    // Must be cleared before the load starts; the true left by the previous case would end the
    // wait at once, and the scripts would run in the old page.
    tai_xong = false;
    // g_filename_to_uri accepts only absolute paths, hence fs::absolute; it also escapes
    // characters that are not allowed in a URI.
    std::unique_ptr<gchar, BoGChar> uri(g_filename_to_uri(fs::absolute(nguon / c.trang).c_str(), nullptr, nullptr));
    webkit_web_view_load_uri(v, uri.get());

    std::vector<std::string> loi;
    // A failure is noted rather than ending the case, so the screenshot and the field comparison
    // still run and show what the page looked like.
    if (!cho([&] { return tai_xong; }, 20000)) loi.push_back("page did not load");
    // Each script finishes before the next is sent, so progress followed by an error reaches the
    // page in the listed order.
    for (const auto& js : c.kich_ban) {
      std::string e;
      chay_trong_trang(v, js, &e);
      if (!e.empty()) loi.push_back("script failed: " + e + " in " + js);
    }
    // finish() jumps to the end of the eight passes instead of waiting for them. The read-back
    // then expects lap to be empty, since getAnimations no longer lists an animation that has
    // ended and holds no effect.
    if (c.ket_thuc_hoat_hinh)
      chay_trong_trang(v, "document.getElementById('day').getAnimations().forEach(function (a) { a.finish(); })",
                       nullptr);
    // The bar's width change is a .25 s transition; under load it can take longer.
    if (c.trang == "cap-nhat.html") {
      // Counts running CSS transitions only. The back-and-forth motion is a CSS animation, not a
      // CSSTransition, so cases with an unfinished download bar do not wait for its eight passes.
      const std::string dang_chuyen =
          "String(document.getElementById('day').getAnimations().filter(function (a) {"
          " return a instanceof CSSTransition && a.playState == 'running'; }).length)";
      // Compares against an optional holding "0", so a failed evaluation, which gives nullopt,
      // counts as not finished and is retried until the 10 seconds run out.
      if (!cho([&] { return chay_trong_trang(v, dang_chuyen, nullptr) == std::optional<std::string>("0"); }, 10000))
        loi.push_back("bar transition did not end");
    }
    // Gives the page 200 ms of main-loop time to paint its final state before the picture is
    // taken.
    ngu(200);
    if (!chup(v, ra / (c.ten + ".png"))) loi.push_back("snapshot failed");

    std::string e;
    auto doc = chay_trong_trang(v, c.trang == "index.html" ? DOC_INDEX : DOC_CAP_NHAT, &e);
    // The false argument makes a parse error return a discarded value instead of throwing, and a
    // missing doc becomes JSON null. Neither is an object, so the check below reports both.
    json trang = doc ? json::parse(*doc, nullptr, false) : json();
    if (!trang.is_object()) loi.push_back("read-back failed: " + e);
    for (const auto& [k, mong] : c.mong) {
      // Without a usable object each expected field compares as "<missing>", so a failed read-back
      // also lists the fields that could not be checked.
      std::string thuc = trang.is_object() && trang.contains(k) ? trang[k].get<std::string>() : "<missing>";
      if (thuc != mong) loi.push_back(k + ": expected \"" + mong + "\", got \"" + thuc + "\"");
    }

    std::cout << (loi.empty() ? "[ OK   ] " : "[ FAIL ] ") << c.ten << "  (" << (ra / (c.ten + ".png")).string()
              << ")\n";
    for (const auto& l : loi) std::cout << "         " << l << "\n";
    // Counts failed cases, not messages: a case with three mismatches adds one.
    if (!loi.empty()) ++hong;
  }
  gtk_widget_destroy(cua_so);
  std::cout << (hong ? std::to_string(hong) + " case(s) failed\n" : "all cases passed\n");
  return hong ? 1 : 0;
}
