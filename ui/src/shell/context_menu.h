#pragma once
// The web view's context menu: the wizard is one page that must never be loaded again or left,
// so the menu keeps only the entries that edit text (cut, copy, paste, delete, select all,
// emoji and Unicode input, input methods, spelling) and drops history, stop, reload, link,
// image, media and inspector entries. Where nothing is left, no menu opens.
#include <webkit2/webkit2.h>

namespace installer_ui::shell {

// True for the stock actions the menu keeps (a separator's NO_ACTION included).
bool is_editing_action(WebKitContextMenuAction action);

// Removes every entry that is not an editing action from `menu`, and the separators left
// leading, trailing or doubled; answers whether any entry remains.
bool keep_editing_entries(WebKitContextMenu* menu);

// Connects the filter to the web view's "context-menu" signal.
void limit_context_menu(WebKitWebView* view);

}  // namespace installer_ui::shell
