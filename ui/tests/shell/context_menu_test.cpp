// The context menu's filter over menus as WebKit builds them: editing entries stay, every other
// entry goes, and a separator stays only between two entries that stay.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/context_menu.h"

namespace {

using installer_ui::shell::keep_editing_entries;

// A separator has no stock action and reads back as this value, so one constant marks separators
// in both the given and the expected lists.
constexpr auto SEP = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// Builds a real WebKit menu from the actions, lets the filter change it in place, and reads the
// remaining entries back in order. The filter's return value goes out through any.
std::vector<WebKitContextMenuAction> filtered(const std::vector<WebKitContextMenuAction>& actions, bool* any) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto a : actions)
        webkit_context_menu_append(menu, a == SEP ? webkit_context_menu_item_new_separator()
                                                  : webkit_context_menu_item_new_from_stock_action(a));
    *any = keep_editing_entries(menu);
    std::vector<WebKitContextMenuAction> out;
    // The list belongs to the menu, so it is not freed here and has to be read before the menu is
    // released.
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next)
        out.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)));
    g_object_unref(menu);
    return out;
}

TEST(ContextMenu, KeepsTheEditingEntriesAndTheSeparatorsBetweenThem) {
    using A = std::vector<WebKitContextMenuAction>;
    // In the third case, dropping the page entries leaves separator, copy, separator, separator,
    // select all, separator. The outer separators then go and the doubled one becomes single,
    // which gives copy, separator, select all.
    const struct {
        const char* name;
        A given, kept;
    } cases[] = {
        {"a page's menu: nothing",
         {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
          WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
         {}},
        {"a field's menu as it is",
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI},
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI}},
        {"separators leading, doubled and trailing go",
         {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, SEP, WEBKIT_CONTEXT_MENU_ACTION_COPY, SEP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, SEP, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         {WEBKIT_CONTEXT_MENU_ACTION_COPY, SEP, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
        {"link and image entries go, spelling stays",
         {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, SEP,
          WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK},
         {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool any = false;
        EXPECT_EQ(filtered(c.given, &any), c.kept);
        // The filter has to return true exactly when something is left, so a menu that ends up
        // empty, as in the first case, must give false.
        EXPECT_EQ(any, !c.kept.empty());
    }
}

}  // namespace
