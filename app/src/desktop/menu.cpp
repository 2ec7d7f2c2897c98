/*
 * Builds the menu bar as a tree of entries and hands it to the shell. A language code picks one
 * label table, `menu_spec` copies its texts into the entries, and `install` passes the finished
 * tree on. Only the submenu titles after the first and the items with an id are translated; the
 * standard items keep English texts in each language.
 */
#include "desktop/menu.h"

#include <string>

#include "core/app.h"

namespace tarnwick::menu {

namespace {

constexpr std::string_view kProduct = "Tarnwick";

// The tables are filled by position, so their order must match the members of `MenuLabels`: all
// are string views, and two swapped labels would still compile.
const MenuLabels kEn{"File", "Edit", "View", "Window", "Open Folder\u2026", "Close", "Close Window",
                     "Toggle Light / Dark Appearance", "Quit {app}"};
const MenuLabels kZh{"文件", "编辑", "显示", "窗口", "打开文件夹…", "关闭", "关闭窗口", "切换浅色 / 深色外观", "退出 {app}"};
const MenuLabels kJa{"ファイル", "編集", "表示", "ウィンドウ", "フォルダを開く…", "閉じる", "ウィンドウを閉じる",
                     "ライト / ダーク外観を切り替え", "{app} を終了"};
const MenuLabels kKo{"파일", "편집", "보기", "윈도우", "폴더 열기…", "닫기", "윈도우 닫기", "라이트 / 다크 모드 전환",
                     "{app} 종료"};

// Replaces each "{app}" with the product name, so "Quit {app}" gives "Quit Tarnwick". Other bytes
// are copied one by one, which leaves multi-byte UTF-8 intact.
std::string with_app(std::string_view templ) {
  std::string out;
  for (std::size_t i = 0; i < templ.size();) {
    if (templ.substr(i, 5) == "{app}") {
      out.append(kProduct);
      i += 5;
    } else {
      out.push_back(templ[i++]);
    }
  }
  return out;
}

}  // namespace

const MenuLabels& labels_for(std::string_view code) {
  if (code == "zh") return kZh;
  if (code == "ja") return kJa;
  if (code == "ko") return kKo;
  return kEn;
}

std::vector<shell::MenuEntry> menu_spec(std::string_view code) {
  using E = shell::MenuEntry;
  using R = E::Role;
  const auto& L = labels_for(code);
  const std::string product(kProduct);
  std::vector<E> app_menu{
      E::standard(R::About, "About " + product),
      E::separator(),
      E::standard(R::Hide, "Hide " + product, "Ctrl+H"),
      E::separator(),
      E::item("app.quit", with_app(L.quit), true, "Ctrl+Q"),
  };
  std::vector<E> file{
      E::item("workspace.openFolderPicker", std::string(L.open_folder), true, "Ctrl+Shift+O"),
      E::separator(),
      E::item("window.closeTabOrWindow", std::string(L.close), true, "Ctrl+W"),
      E::item("window.close", std::string(L.close_window), true, "Ctrl+Shift+W"),
  };
  std::vector<E> edit{
      E::standard(R::Undo, "Undo", "Ctrl+Z"),       E::standard(R::Redo, "Redo", "Ctrl+Shift+Z"), E::separator(),
      E::standard(R::Cut, "Cut", "Ctrl+X"),         E::standard(R::Copy, "Copy", "Ctrl+C"),
      E::standard(R::Paste, "Paste", "Ctrl+V"),     E::standard(R::SelectAll, "Select All", "Ctrl+A"),
  };
  std::vector<E> view{E::item("view.toggleTheme", std::string(L.toggle_appearance), true)};
  std::vector<E> window{
      E::standard(R::Minimize, "Minimize", "Ctrl+M"),
      E::standard(R::Zoom, "Zoom"),
      E::separator(),
      E::standard(R::FullScreen, "Toggle Full Screen", "F11"),
  };
  // The order here is the order of the submenus in the tree; the first is titled with the product
  // name, not with a label.
  return {
      E::submenu("app", product, std::move(app_menu)),
      E::submenu("file", std::string(L.file), std::move(file)),
      E::submenu("edit", std::string(L.edit), std::move(edit)),
      E::submenu("view", std::string(L.view), std::move(view)),
      E::submenu("window", std::string(L.window), std::move(window)),
  };
}

Status install(App& app, std::string_view code) { return app.shell().set_menu_bar(menu_spec(code)); }

}  // namespace tarnwick::menu
