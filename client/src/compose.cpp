// SPDX-License-Identifier: MIT
#include "compose.hpp"

#include "normal_form.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace lumotrace {

namespace {

constexpr const char* fallback_locale = "en_US.UTF-8";

compose_table_handle table_for(xkb_context* context, const std::string& locale)
{
    return compose_table_handle(
        xkb_compose_table_new_from_locale(context, locale.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS));
}

// A keysym that may go into a sequence: its best way to be typed, or why
// there is none.
struct candidate {
    xkb_keysym_t keysym;
    const key_choice* key;
    const std::string* reason;
};

struct sequence {
    std::vector<xkb_keysym_t> keysyms;
    std::vector<const key_choice*> keys;
    // The first keysym in it that no key message makes.
    const candidate* unreachable = nullptr;
};

// A sequence's messages, and how they compare among sequences of the same
// length: fewer modifiers (and latches), then lower codes.
struct sequence_messages {
    std::vector<key_message> messages;
    std::size_t modifiers = 0;

    explicit sequence_messages(const sequence& s)
    {
        for (const key_choice* key : s.keys) {
            if (!key->latch.empty())
                messages.push_back(key->latch);
            messages.push_back(key->message);
        }
        for (const key_message& m : messages)
            modifiers += m.size() - 1;
    }
    bool better_than(const sequence_messages& other) const
    {
        if (modifiers != other.modifiers)
            return modifiers < other.modifiers;
        return messages < other.messages;
    }
    key_messages flat() const
    {
        key_messages out;
        for (const key_message& m : messages)
            out.push_back(m);
        return out;
    }
};

std::string keysym_name(xkb_keysym_t sym)
{
    char name[64];
    return xkb_keysym_get_name(sym, name, sizeof name) > 0 ? name : "a keysym";
}

// What a finished sequence makes, if that is printable text: one
// character, or several that have no composed form.
std::u32string printable_characters(const std::string& utf8)
{
    std::u32string out;
    for (const text_character& t : decode_utf8(utf8)) {
        if (!t.valid || control_character(t.code_point))
            return {};
        out += t.code_point;
    }
    if (out.size() > 1 && !in_normal_form(out))
        return {};
    return out;
}

// A sequence of the table in reach of the keymap's keysyms, what it makes,
// and where the search comes to it: sequences of one length in the order
// of their keysyms among the candidates.
struct finished_sequence {
    sequence keys;
    std::u32string made;
    std::vector<std::size_t> order;
};

// By length, shortest first.
using finished_sequences = std::vector<std::vector<finished_sequence>>;

void add_finished(finished_sequences& found, finished_sequence f)
{
    const std::size_t length = f.order.size();
    if (found.size() < length)
        found.resize(length);
    found[length - 1].push_back(std::move(f));
}

#ifdef LUMOTRACE_COMPOSE_TABLE_ITERATOR
// libxkbcommon 1.6 and later list the table: every sequence whose keysyms
// are all candidates, as the search below finds them, without feeding.
// first and later hold the same keysyms in the same order.
finished_sequences sequences_in_reach(xkb_compose_table* table, const std::vector<candidate>& first,
                                      const std::vector<candidate>& later)
{
    // Keysyms the Compose state ignores (modifiers) never go into one.
    compose_state_handle state = new_compose_state(table);
    std::map<xkb_keysym_t, std::size_t> index;
    for (std::size_t i = 0; i < first.size(); ++i)
        if (xkb_compose_state_feed(state.get(), first[i].keysym) != XKB_COMPOSE_FEED_IGNORED)
            index.emplace(first[i].keysym, i);

    finished_sequences found;
    std::unique_ptr<xkb_compose_table_iterator, xkb_unref<xkb_compose_table_iterator, xkb_compose_table_iterator_free>>
        entries(xkb_compose_table_iterator_new(table));
    if (!entries)
        throw std::bad_alloc();
    while (xkb_compose_table_entry* entry = xkb_compose_table_iterator_next(entries.get())) {
        std::size_t length = 0;
        const xkb_keysym_t* keysyms = xkb_compose_table_entry_sequence(entry, &length);
        finished_sequence f;
        for (std::size_t i = 0; i < length; ++i) {
            auto it = index.find(keysyms[i]);
            if (it == index.end())
                break;
            const candidate& next = (i == 0 ? first : later)[it->second];
            f.keys.keysyms.push_back(next.keysym);
            if (next.key)
                f.keys.keys.push_back(next.key);
            else if (!f.keys.unreachable)
                f.keys.unreachable = &next;
            f.order.push_back(it->second);
        }
        if (length == 0 || f.order.size() != length)
            continue;
        // As the Compose state gives it: a keysym's text where the
        // sequence has none of its own.
        std::string text = xkb_compose_table_entry_utf8(entry);
        if (text.empty()) {
            char keysym_text[16];
            if (xkb_keysym_to_utf8(xkb_compose_table_entry_keysym(entry), keysym_text, sizeof keysym_text) > 0)
                text = keysym_text;
        }
        f.made = printable_characters(text);
        add_finished(found, std::move(f));
    }
    for (auto& same_length : found)
        std::sort(same_length.begin(), same_length.end(),
                  [](const finished_sequence& a, const finished_sequence& b) { return a.order < b.order; });
    return found;
}
#else
// Breadth first: every sequence of one length before any longer one,
// extending only those the table still has as a prefix, until none is.
// Every prefix in reach is fed once with each candidate, so the search
// takes at most (prefixes) x (candidates) steps.
finished_sequences sequences_in_reach(xkb_compose_table* table, const std::vector<candidate>& first,
                                      const std::vector<candidate>& later)
{
    compose_state_handle state = new_compose_state(table);
    finished_sequences found;
    struct prefix {
        sequence keys;
        std::vector<std::size_t> order;
    };
    std::vector<prefix> prefixes{{}};
    for (std::size_t length = 1; !prefixes.empty(); ++length) {
        std::vector<prefix> longer;
        const std::vector<candidate>& candidates = length == 1 ? first : later;
        for (const prefix& p : prefixes) {
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                const candidate& next_key = candidates[i];
                xkb_compose_state_reset(state.get());
                for (xkb_keysym_t s : p.keys.keysyms)
                    xkb_compose_state_feed(state.get(), s);
                if (xkb_compose_state_feed(state.get(), next_key.keysym) == XKB_COMPOSE_FEED_IGNORED)
                    continue;
                const xkb_compose_status status = xkb_compose_state_get_status(state.get());
                if (status != XKB_COMPOSE_COMPOSING && status != XKB_COMPOSE_COMPOSED)
                    continue;
                prefix next = p;
                next.keys.keysyms.push_back(next_key.keysym);
                if (next_key.key)
                    next.keys.keys.push_back(next_key.key);
                else if (!next.keys.unreachable)
                    next.keys.unreachable = &next_key;
                next.order.push_back(i);
                if (status == XKB_COMPOSE_COMPOSING)
                    longer.push_back(std::move(next));
                else
                    add_finished(found, {std::move(next.keys), printable_characters(composed_text(state.get())),
                                         std::move(next.order)});
            }
        }
        prefixes = std::move(longer);
    }
    return found;
}
#endif

template <typename Key>
void keep_better(std::map<Key, sequence_messages>& found, const Key& key, sequence_messages m)
{
    auto [it, inserted] = found.try_emplace(key, m);
    if (!inserted && m.better_than(it->second))
        it->second = std::move(m);
}

} // namespace

std::string locale_from_environment()
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return {};
}

compose_table load_compose_table(xkb_context* context, const std::string& locale)
{
    if (!locale.empty() && locale != "C" && locale != "POSIX") {
        if (compose_table_handle table = table_for(context, locale))
            return {std::move(table), locale};
    }
    if (compose_table_handle table = table_for(context, fallback_locale))
        return {std::move(table), fallback_locale};
    return {};
}

std::string composed_text(xkb_compose_state* state)
{
    const int size = xkb_compose_state_get_utf8(state, nullptr, 0);
    if (size <= 0)
        return {};
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    xkb_compose_state_get_utf8(state, text.data(), text.size());
    text.resize(static_cast<std::size_t>(size));
    return text;
}

compose_effect effect_of(xkb_compose_table* compose, const std::vector<xkb_keysym_t>& keysyms)
{
    compose_effect effect;
    if (!compose || keysyms.empty())
        return effect;
    compose_state_handle state = new_compose_state(compose);
    for (xkb_keysym_t sym : keysyms) {
        if (xkb_compose_state_feed(state.get(), sym) != XKB_COMPOSE_FEED_IGNORED)
            effect.ignored = false;
        if (xkb_compose_state_get_status(state.get()) != XKB_COMPOSE_NOTHING)
            effect.inert = false;
    }
    return effect;
}

typed_alone type_alone(xkb_compose_table* compose, xkb_keysym_t sym)
{
    typed_alone result;
    if (!compose)
        return result;
    compose_state_handle state = new_compose_state(compose);
    xkb_compose_state_feed(state.get(), sym);
    switch (xkb_compose_state_get_status(state.get())) {
    case XKB_COMPOSE_COMPOSING:
        result.composing = true;
        break;
    case XKB_COMPOSE_COMPOSED:
        result.composed = composed_text(state.get());
        break;
    default:
        break;
    }
    return result;
}

dead_key_sequences find_compositions(xkb_compose_table* table, const key_table& keys)
{
    dead_key_sequences found;
    if (!table)
        return found;

    // The keysyms key messages make, and those of the keymap's levels that
    // none makes, so that a character behind such a dead key gets a reason.
    // After the first, only messages whose modifiers leave a sequence alone.
    static const std::string breaks_sequence = "needs a modifier key that ends a dead-key sequence";
    std::vector<candidate> first, later;
    for (const auto& [sym, key] : keys.plain_keysyms()) {
        first.push_back({sym, &key, nullptr});
        auto in_sequence = keys.sequence_keysyms().find(sym);
        if (in_sequence != keys.sequence_keysyms().end())
            later.push_back({sym, &in_sequence->second, nullptr});
        else
            later.push_back({sym, nullptr, &breaks_sequence});
    }
    std::map<xkb_keysym_t, const std::string*> unreachable;
    for (const auto& [sym, reason] : keys.keysym_reasons())
        if (!keys.plain_keysyms().count(sym))
            unreachable.emplace(sym, &reason);
    for (const auto& [sym, reason] : unreachable) {
        first.push_back({sym, nullptr, reason});
        later.push_back({sym, nullptr, reason});
    }

    // Length by length: the best sequence of the shortest length that makes
    // a character; else the reason of the first one with a keysym no key
    // makes.
    for (const std::vector<finished_sequence>& same_length : sequences_in_reach(table, first, later)) {
        std::map<char32_t, sequence_messages> characters_now;
        std::map<std::u32string, sequence_messages> texts_now;
        for (const finished_sequence& f : same_length) {
            const std::u32string& made = f.made;
            if (made.empty())
                continue;
            if (made.size() > 1) {
                if (!f.keys.unreachable && !found.texts.count(made))
                    keep_better(texts_now, made, sequence_messages(f.keys));
                continue;
            }
            const char32_t c = made[0];
            if (keys.character(c) || found.sequences.count(c))
                continue;
            if (f.keys.unreachable) {
                const std::string name = keysym_name(f.keys.unreachable->keysym);
                found.reasons.try_emplace(c, "a dead-key sequence with " + name + " makes it, but " + name + " " +
                                                 *f.keys.unreachable->reason);
                continue;
            }
            keep_better(characters_now, c, sequence_messages(f.keys));
        }
        for (auto& [c, m] : characters_now) {
            found.sequences.emplace(c, m.flat());
            found.reasons.erase(c);
        }
        for (auto& [text, m] : texts_now)
            found.texts.emplace(text, m.flat());
    }
    return found;
}

} // namespace lumotrace
