/*
 * Filters the web view's context menu in place before it opens. The signal handler passes the menu
 * to keep_editing_entries(), which asks is_editing_action() about entries other than separators
 * and removes the rejected ones. Whether anything is left then decides if the menu is shown or
 * suppressed.
 */
#include "shell/context_menu.h"

#include <vector>

namespace installer_ui::shell {

bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        // An allowlist: a stock action not named above, custom entries included, is dropped.
        default:
            return false;
    }
}

bool keep_editing_entries(WebKitContextMenu* menu) {
    // Entries are collected first and removed after the walk, because removing one changes the
    // list that item->next follows.
    std::vector<WebKitContextMenuItem*> drop;
    bool after_entry = false;  // an entry kept since the last separator kept
    // The separator kept last, while no kept entry has followed it. With Reload, separator, Copy,
    // separator, Inspect, the first separator is dropped as leading, the second waits here and is
    // dropped after the loop, and Copy alone remains.
    WebKitContextMenuItem* separator = nullptr;
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        if (webkit_context_menu_item_is_separator(entry)) {
            // A separator stays only between two kept entries.
            if (!after_entry || separator != nullptr) drop.push_back(entry);
            else separator = entry;
            continue;
        }
        if (!is_editing_action(webkit_context_menu_item_get_stock_action(entry))) {
            drop.push_back(entry);
            continue;
        }
        after_entry = true;
        separator = nullptr;
    }
    if (separator != nullptr) drop.push_back(separator);
    for (WebKitContextMenuItem* entry : drop) webkit_context_menu_remove(menu, entry);
    return webkit_context_menu_get_n_items(menu) > 0;
}

namespace {

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // TRUE: the signal is handled and no menu opens.
    return keep_editing_entries(menu) ? FALSE : TRUE;
}

}  // namespace

void limit_context_menu(WebKitWebView* view) { g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr); }

}  // namespace installer_ui::shell
