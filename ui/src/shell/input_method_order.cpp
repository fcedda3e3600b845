#include "shell/input_method_order.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "util/log.h"

namespace installer_ui::shell {

QV_LOG_TARGET("installer_ui::shell::input_method_order")

namespace {

// How long the page may take no key while updates wait for it (the click hold's stall limit): a
// key it never takes does not hold the input method's updates for ever.
constexpr std::int64_t stall_floor_us = 1'000'000, stall_ceiling_us = 4'000'000;
// And how long it has to answer at all after that (its main thread may not run).
constexpr guint answer_limit_ms = 1000;

// A composition as the page is to have it: its text, underlines and cursor.
struct Preedit {
    struct Underline {
        guint start, end;
        bool coloured;
        GdkRGBA colour;
    };
    std::string text;
    std::vector<Underline> underlines;
    guint cursor = 0;
};

// The toolkit's composition now, read as WebKit's own context reads it.
Preedit read_preedit(GtkIMContext* im) {
    Preedit p;
    char* text = nullptr;
    PangoAttrList* attributes = nullptr;
    int cursor = 0;
    gtk_im_context_get_preedit_string(im, &text, &attributes, &cursor);
    p.text = text != nullptr ? text : "";
    g_free(text);
    p.cursor = static_cast<guint>(std::max(cursor, 0));
    if (attributes != nullptr) {
        PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
        do {
            if (pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE) == nullptr) continue;
            int start = 0, end = 0;
            pango_attr_iterator_range(it, &start, &end);
            Preedit::Underline u{static_cast<guint>(std::max(start, 0)), static_cast<guint>(std::max(end, 0)), false, {}};
            if (PangoAttribute* colour = pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE_COLOR)) {
                const PangoColor& c = reinterpret_cast<PangoAttrColor*>(colour)->color;
                u.coloured = true;
                u.colour = {c.red / 65535.0, c.green / 65535.0, c.blue / 65535.0, 1.0};
            }
            p.underlines.push_back(u);
        } while (pango_attr_iterator_next(it));
        pango_attr_iterator_destroy(it);
        pango_attr_list_unref(attributes);
    }
    return p;
}

GtkInputPurpose to_gtk(WebKitInputPurpose purpose) {
    switch (purpose) {
    case WEBKIT_INPUT_PURPOSE_DIGITS: return GTK_INPUT_PURPOSE_DIGITS;
    case WEBKIT_INPUT_PURPOSE_NUMBER: return GTK_INPUT_PURPOSE_NUMBER;
    case WEBKIT_INPUT_PURPOSE_PHONE: return GTK_INPUT_PURPOSE_PHONE;
    case WEBKIT_INPUT_PURPOSE_URL: return GTK_INPUT_PURPOSE_URL;
    case WEBKIT_INPUT_PURPOSE_EMAIL: return GTK_INPUT_PURPOSE_EMAIL;
    case WEBKIT_INPUT_PURPOSE_PASSWORD: return GTK_INPUT_PURPOSE_PASSWORD;
    default: return GTK_INPUT_PURPOSE_FREE_FORM;
    }
}

GtkInputHints to_gtk(WebKitInputHints hints) {
    unsigned out = (hints & WEBKIT_INPUT_HINT_SPELLCHECK) ? GTK_INPUT_HINT_SPELLCHECK : GTK_INPUT_HINT_NO_SPELLCHECK;
    if (hints & WEBKIT_INPUT_HINT_LOWERCASE) out |= GTK_INPUT_HINT_LOWERCASE;
    if (hints & WEBKIT_INPUT_HINT_UPPERCASE_CHARS) out |= GTK_INPUT_HINT_UPPERCASE_CHARS;
    if (hints & WEBKIT_INPUT_HINT_UPPERCASE_WORDS) out |= GTK_INPUT_HINT_UPPERCASE_WORDS;
    if (hints & WEBKIT_INPUT_HINT_UPPERCASE_SENTENCES) out |= GTK_INPUT_HINT_UPPERCASE_SENTENCES;
    if (hints & WEBKIT_INPUT_HINT_INHIBIT_OSK) out |= GTK_INPUT_HINT_INHIBIT_OSK;
    return static_cast<GtkInputHints>(out);
}

}  // namespace

// The GObject WebKit holds: the toolkit's context, the composition as the page is to have it
// (what WebKit reads when told that it changed), and the order that decides when WebKit is told.
struct InputMethodOrder::Context {
    WebKitInputMethodContext parent;
    GtkIMContext* im;
    Preedit* shown;
    std::string* surrounding;
    int surrounding_cursor;
    // Inside WebKit's filtering of a key, and whether WebKit was told of a composition's change
    // in it.
    bool filtering;
    bool told_in_filter;
    InputMethodOrder* order;
};

namespace {

using QvOrderedInputMethod = InputMethodOrder::Context;
struct QvOrderedInputMethodClass {
    WebKitInputMethodContextClass parent_class;
};

G_DEFINE_TYPE(QvOrderedInputMethod, qv_ordered_input_method, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

QvOrderedInputMethod* self_of(WebKitInputMethodContext* context) {
    return reinterpret_cast<QvOrderedInputMethod*>(context);
}

// WebKit gives the page a one-character commit as the text of the key it filters now, when it
// was told of no composition in it; any other as a commit apart (a composition's end, with the
// text, even with none open).
bool rides_with_key(const QvOrderedInputMethod* self, const std::string& text) {
    return self->filtering && !self->told_in_filter && self->shown->text.empty() &&
           g_utf8_strlen(text.c_str(), -1) == 1;
}

// The page is to have `preedit` as its composition: a composition's first change starts it.
// (WebKit hears of the start with that change: told of it apart, it would forget the composition
// the page has, whose end may still be waiting to go on.)
void show(QvOrderedInputMethod* self, Preedit preedit) {
    const bool starts = self->shown->text.empty() && !preedit.text.empty();
    if (self->filtering) self->told_in_filter = true;
    *self->shown = std::move(preedit);
    if (starts) g_signal_emit_by_name(self, "preedit-started");
    g_signal_emit_by_name(self, "preedit-changed");
}

// The input method's own signals: each said to the order, which hands it on to WebKit in its
// place (or at once, once the order is gone).
void said(QvOrderedInputMethod* self, InputMethodOrder::Said what, const char* text) {
    if (self->order != nullptr) {
        self->order->input_method_said(what, text);
        return;
    }
    if (what == InputMethodOrder::Said::committed) {
        *self->shown = {};
        g_signal_emit_by_name(self, "committed", text);
    } else if (what == InputMethodOrder::Said::ended) {
        *self->shown = {};
        g_signal_emit_by_name(self, "preedit-finished");
    } else {
        show(self, read_preedit(self->im));
    }
}

void on_im_changed(GtkIMContext*, gpointer self) {
    said(static_cast<QvOrderedInputMethod*>(self), InputMethodOrder::Said::changed, nullptr);
}
void on_im_end(GtkIMContext*, gpointer self) {
    said(static_cast<QvOrderedInputMethod*>(self), InputMethodOrder::Said::ended, nullptr);
}
void on_im_commit(GtkIMContext*, const char* text, gpointer self) {
    said(static_cast<QvOrderedInputMethod*>(self), InputMethodOrder::Said::committed, text);
}
gboolean on_im_retrieve_surrounding(GtkIMContext* im, gpointer self) {
    auto* s = static_cast<QvOrderedInputMethod*>(self);
    gtk_im_context_set_surrounding(im, s->surrounding->c_str(), static_cast<int>(s->surrounding->size()),
                                   s->surrounding_cursor);
    return TRUE;
}
void on_purpose(GObject* object, GParamSpec*, gpointer) {
    auto* s = reinterpret_cast<QvOrderedInputMethod*>(object);
    g_object_set(s->im, "input-purpose", to_gtk(webkit_input_method_context_get_input_purpose(&s->parent)), nullptr);
}
void on_hints(GObject* object, GParamSpec*, gpointer) {
    auto* s = reinterpret_cast<QvOrderedInputMethod*>(object);
    g_object_set(s->im, "input-hints", to_gtk(webkit_input_method_context_get_input_hints(&s->parent)), nullptr);
}

void qv_ordered_input_method_init(QvOrderedInputMethod* self) {
    self->im = gtk_im_multicontext_new();
    self->shown = new Preedit();
    self->surrounding = new std::string();
    self->surrounding_cursor = 0;
    self->filtering = false;
    self->told_in_filter = false;
    self->order = nullptr;
    g_signal_connect(self->im, "preedit-changed", G_CALLBACK(on_im_changed), self);
    g_signal_connect(self->im, "preedit-end", G_CALLBACK(on_im_end), self);
    g_signal_connect(self->im, "commit", G_CALLBACK(on_im_commit), self);
    g_signal_connect(self->im, "retrieve-surrounding", G_CALLBACK(on_im_retrieve_surrounding), self);
    g_signal_connect(self, "notify::input-purpose", G_CALLBACK(on_purpose), nullptr);
    g_signal_connect(self, "notify::input-hints", G_CALLBACK(on_hints), nullptr);
    // Spell checking off from the start, as WebKit's own context has it.
    on_hints(G_OBJECT(self), nullptr, nullptr);
}

void qv_ordered_input_method_finalize(GObject* object) {
    auto* self = reinterpret_cast<QvOrderedInputMethod*>(object);
    g_signal_handlers_disconnect_by_data(self->im, self);
    g_object_unref(self->im);
    delete self->shown;
    delete self->surrounding;
    G_OBJECT_CLASS(qv_ordered_input_method_parent_class)->finalize(object);
}

void qv_ordered_input_method_class_init(QvOrderedInputMethodClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = qv_ordered_input_method_finalize;
    WebKitInputMethodContextClass* im = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(klass);
    im->set_enable_preedit = [](WebKitInputMethodContext* c, gboolean on) { gtk_im_context_set_use_preedit(self_of(c)->im, on); };
    im->get_preedit = [](WebKitInputMethodContext* c, gchar** text, GList** underlines, guint* cursor) {
        const Preedit& p = *self_of(c)->shown;
        if (text != nullptr) *text = g_strdup(p.text.c_str());
        if (underlines != nullptr) {
            *underlines = nullptr;
            for (const Preedit::Underline& u : p.underlines) {
                WebKitInputMethodUnderline* made = webkit_input_method_underline_new(u.start, u.end);
                if (u.coloured) webkit_input_method_underline_set_color(made, &u.colour);
                *underlines = g_list_prepend(*underlines, made);
            }
        }
        if (cursor != nullptr) *cursor = p.cursor;
    };
    im->filter_key_event = [](WebKitInputMethodContext* c, GdkEventKey* key) -> gboolean {
        QvOrderedInputMethod* self = self_of(c);
        const bool outer = std::exchange(self->filtering, true);
        const bool outer_told = std::exchange(self->told_in_filter, false);
        const gboolean handled = gtk_im_context_filter_keypress(self->im, key);
        self->filtering = outer;
        self->told_in_filter = outer_told;
        return handled;
    };
    im->notify_focus_in = [](WebKitInputMethodContext* c) { gtk_im_context_focus_in(self_of(c)->im); };
    im->notify_focus_out = [](WebKitInputMethodContext* c) { gtk_im_context_focus_out(self_of(c)->im); };
    im->notify_cursor_area = [](WebKitInputMethodContext* c, int x, int y, int width, int height) {
        GdkRectangle area{x, y, width, height};
        gtk_im_context_set_cursor_location(self_of(c)->im, &area);
    };
    im->notify_surrounding = [](WebKitInputMethodContext* c, const gchar* text, guint length, guint cursor, guint) {
        self_of(c)->surrounding->assign(text != nullptr ? text : "", text != nullptr ? length : 0);
        self_of(c)->surrounding_cursor = static_cast<int>(cursor);
    };
    im->reset = [](WebKitInputMethodContext* c) {
        // WebKit's own reset (its composition cancelled, at a change of focus in the page): what the
        // input method said before it is the page's first, and the composition shown is gone.
        QvOrderedInputMethod* self = self_of(c);
        if (self->order != nullptr) self->order->flush();
        // WebKit resets at every button press it takes: the window has ended the composition
        // for that click already, and what the compositor composes now is the next field's.
        if (self->order != nullptr && self->order->behind_click()) return;
        gtk_im_context_reset(self->im);
        if (read_preedit(self->im).text.empty()) *self->shown = {};
    };
}

// The input method's window is the web view's while it has one: none once it is unrealized (its
// window is being destroyed).
void on_view_realized(GtkWidget* view, gpointer self) {
    gtk_im_context_set_client_window(static_cast<QvOrderedInputMethod*>(self)->im, gtk_widget_get_window(view));
}
void on_view_unrealized(GtkWidget*, gpointer self) {
    gtk_im_context_set_client_window(static_cast<QvOrderedInputMethod*>(self)->im, nullptr);
}

}  // namespace

InputMethodOrder::InputMethodOrder(WebKitWebView* view, const KeyLedger& keys, const Pace& page_pace, Hooks hooks)
    : view_ref_(ObjectRef<WebKitWebView>::take(view)),
      view_(view_ref_.get()),
      context_ref_(ObjectRef<Context>::adopt(static_cast<Context*>(g_object_new(qv_ordered_input_method_get_type(), nullptr)))),
      context_(context_ref_.get()),
      keys_(keys),
      page_pace_(page_pace),
      hooks_(std::move(hooks)),
      question_(view, CountQuestion::Kind::keys) {
    context_->order = this;
    webkit_web_view_set_input_method_context(view_, &context_->parent);
    // The input method's window is the web view's, as WebKit gives its own context.
    g_signal_connect(view_, "realize", G_CALLBACK(on_view_realized), context_);
    g_signal_connect(view_, "unrealize", G_CALLBACK(on_view_unrealized), context_);
    if (gtk_widget_get_realized(GTK_WIDGET(view_))) on_view_realized(GTK_WIDGET(view_), context_);
}

InputMethodOrder::~InputMethodOrder() {
    question_.cancel();
    if (unanswered_ != 0) g_source_remove(unanswered_);
    queue_.drop();
    after_click_.reset();
    // The web view keeps the context; it hands the input method's updates on at once from now.
    context_->order = nullptr;
    g_signal_handlers_disconnect_by_data(view_, context_);
}

bool InputMethodOrder::composing() const { return !read_preedit(context_->im).text.empty(); }

bool InputMethodOrder::compositor_composes() const {
    const char* id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(context_->im));
    return id != nullptr && g_str_has_prefix(id, "wayland");
}

void InputMethodOrder::input_method_said(Said what, const char* text) {
    Context* c = context_;
    // The compositor's updates come apart from the keys the window hands on.
    const bool compositor = !c->filtering && compositor_composes();
    // A plain key's commit rides with the key WebKit takes from the input method now, as its text.
    const bool with_key = what == Said::committed && text != nullptr && rides_with_key(c, text);
    std::function<void()> send;
    bool clears = what == Said::ended;
    if (what == Said::committed) {
        // The commit takes the place of the clearing of its composition waiting before it.
        queue_.commit_coming();
        send = [this, c, text = std::string(text != nullptr ? text : "")] {
            // (Apart, with no composition open, it makes a composition that ends at once.)
            if (c->shown->text.empty() && !rides_with_key(c, text)) ++compositions_given_;
            *c->shown = {};
            g_signal_emit_by_name(c, "committed", text.c_str());
        };
    } else if (what == Said::ended) {
        send = [c] {
            if (c->filtering) c->told_in_filter = true;
            *c->shown = {};
            g_signal_emit_by_name(c, "preedit-finished");
        };
    } else {
        Preedit now = read_preedit(c->im);
        clears = now.text.empty();
        send = [this, c, preedit = std::move(now)] {
            if (c->shown->text.empty() && !preedit.text.empty()) ++compositions_given_;
            show(c, preedit);
        };
    }
    // (The click hold hears of it as it comes: the input method has answered the keys before it.)
    if (hooks_.said) hooks_.said(what);
    if (compositor) {
        // Behind a click, it goes once the page has the click; a change to nothing or an end of a
        // composition the page no longer has (the answer to the click's reset) is left out then.
        const auto update = what == Said::committed ? ClickQueue::Update::commit
                            : clears               ? ClickQueue::Update::clear
                                                   : ClickQueue::Update::change;
        if (after_click_.came(update, !c->shown->text.empty(), [c, clears, send] {
                if (clears && c->shown->text.empty()) return;
                send();
            }) == ClickQueue::Place::behind_click)
            return;
    }
    // The compositor's own input method composes keys the window never holds: its updates are
    // not ordered behind the keys, but go at once.
    if (compositor && queue_.empty()) {
        send();
        return;
    }
    const bool was_empty = queue_.empty();
    if (queue_.came(keys_.target(), with_key ? UpdateQueue::Way::with_key : UpdateQueue::Way::apart, std::move(send),
                    clears) ==
            UpdateQueue::Sent::later &&
        was_empty) {
        last_count_ = -1;
        ask_page();
    }
}

void InputMethodOrder::ask_page() {
    const auto limit_ms = static_cast<int>(page_pace_.limit_us(stall_floor_us, stall_ceiling_us) / 1000);
    question_.ask(queue_.target(), limit_ms, [this](const CountQuestion::Answer& answer) { page_answered(answer); });
    if (unanswered_ != 0) g_source_remove(unanswered_);
    unanswered_ = g_timeout_add(static_cast<guint>(limit_ms) + answer_limit_ms, &InputMethodOrder::on_unanswered, this);
}

gboolean InputMethodOrder::on_unanswered(gpointer self_ptr) {
    auto* self = static_cast<InputMethodOrder*>(self_ptr);
    self->unanswered_ = 0;
    self->question_.cancel();
    self->give_up("the page answered nothing");
    return G_SOURCE_REMOVE;
}

void InputMethodOrder::page_answered(const CountQuestion::Answer& answer) {
    if (unanswered_ != 0) g_source_remove(unanswered_);
    unanswered_ = 0;
    if (!answer.count) {
        give_up("the page could not count its keys");
        return;
    }
    const std::int64_t count = *answer.count;
    queue_.page_counted(count);
    if (queue_.empty()) {
        sent_one();
        return;
    }
    // Still behind: asked again while the page takes keys, given up once it takes none.
    if (count > last_count_) {
        last_count_ = count;
        ask_page();
        return;
    }
    give_up("the page took no key");
}

void InputMethodOrder::give_up(const char* why) {
    QV_DEBUG("{} for {} updates of the input method waiting for it: they go on", why, queue_.size());
    flush();
}

void InputMethodOrder::flush() {
    question_.cancel();
    if (unanswered_ != 0) g_source_remove(unanswered_);
    unanswered_ = 0;
    const bool had = !queue_.empty();
    queue_.flush();
    if (had) sent_one();
}

void InputMethodOrder::sent_one() {
    sent_late_ = true;
    if (queue_.empty() && hooks_.drained) hooks_.drained();
}

void InputMethodOrder::page_counted(std::int64_t count) {
    const bool had = !queue_.empty();
    queue_.page_counted(count);
    if (had && queue_.empty()) {
        question_.cancel();
        if (unanswered_ != 0) g_source_remove(unanswered_);
        unanswered_ = 0;
        sent_one();
    }
}

void InputMethodOrder::click_came(bool commit_due) {
    if (!compositor_composes()) return;
    after_click_.click_came(commit_due);
    // The composition open at the click ends now, as the toolkit's field ends it when a click
    // takes its focus: the compositor composes the keys typed after the click afresh, not into
    // it. (Not while a commit the operator asked for is still to come: the reset would drop it.)
    if (!commit_due && !reset_at_click_ && composing()) {
        reset_at_click_ = true;
        gtk_im_context_reset(context_->im);
    }
}

void InputMethodOrder::press_handed_on() { after_click_.press_handed_on(); }

void InputMethodOrder::clicks_taken() {
    if (!after_click_.behind_click()) return;
    reset_at_click_ = false;
    if (after_click_.clicks_taken()) sent_late_ = true;
}

bool InputMethodOrder::end_at_click() {
    flush();
    Context* c = context_;
    if (compositor_composes() && after_click_.behind_click()) {
        // Reset at the click's coming, or composing the keys typed after it already (which the
        // reset would drop): those are the clicked field's. The page's composition ends here; the
        // compositor's answer to the reset comes behind the click.
        if (!reset_at_click_ && !after_click_.holds_any()) gtk_im_context_reset(c->im);
        reset_at_click_ = true;
        if (c->shown->text.empty()) return false;
    } else {
        gtk_im_context_reset(c->im);
        // An input method that answers a reset (or later, as ibus does) tells the web view itself.
        if (c->shown->text.empty() || composing()) return false;
    }
    // GTK's own drops a dead key at a reset without a word (no preedit signal), and the
    // compositor's answer comes behind the click: WebKit would keep the page's composition open
    // until the next update, which then ends it in its field and puts the focus back there: the
    // click undone, the keys after it in the old field.
    *c->shown = {};
    g_signal_emit_by_name(c, "preedit-changed");
    g_signal_emit_by_name(c, "preedit-finished");
    return true;
}

void InputMethodOrder::new_document() {
    question_.cancel();
    if (unanswered_ != 0) g_source_remove(unanswered_);
    unanswered_ = 0;
    queue_.reset();
    after_click_.reset();
    reset_at_click_ = false;
    last_count_ = -1;
    compositions_given_ = 0;
    sent_late_ = false;
}

}  // namespace installer_ui::shell
