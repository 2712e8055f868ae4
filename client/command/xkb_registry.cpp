// SPDX-License-Identifier: MIT
#include "xkb_registry.hpp"


#include <xkbcommon/xkbregistry.h>

#include <algorithm>
#include <stdexcept>

namespace lumotrace::command {

namespace {

// Loads the evdev rules' registry into a context that lives as long as the object, and answers
// from it which layouts, variants and options exist. Each listing walks the registry's entries and
// passes the names through one helper that sorts them and drops duplicates, an order the binary
// search of the check relies on. The check looks only at names whose source marks them as the
// user's, and throws at the first unknown one.
void unref(rxkb_context* context)
{
    rxkb_context_unref(context);
}

std::vector<std::string> sorted_once(std::vector<std::string> names)
{
    // std::unique drops only neighbouring duplicates, so the sort comes first: de, us, de becomes
    // de, de, us, then de, us.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    // Needs names in ascending order, as sorted_once leaves them.
    return std::binary_search(names.begin(), names.end(), name);
}

// The names a user gave, on the command line or in the environment; a
// system's configuration file is the system's to keep right.
bool given(const std::string& source)
{
    // Searching back from position 0 can match only at the start, so this is a prefix test:
    // "--variant" passes, "/etc/default/keyboard" does not.
    return source.rfind("--", 0) == 0 || source.rfind("XKB_DEFAULT_", 0) == 0;
}

// "a,,b": "a", "", "b".
std::vector<std::string> split(const std::string& list)
{
    std::vector<std::string> parts;
    for (std::string::size_type start = 0;;) {
        const std::string::size_type comma = list.find(',', start);
        // For the last part comma is npos, and the huge length makes substr take the rest. An
        // empty list gives one empty part.
        parts.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

std::string from(const std::string& source)
{
    return source.empty() ? "" : " (from " + source + ")";
}

} // namespace

xkb_registry::xkb_registry() : context(rxkb_context_new(RXKB_CONTEXT_NO_FLAGS), unref)
{
    if (!context)
        throw std::bad_alloc();
    // The caller reports a missing registry in its own words.
    rxkb_context_set_log_level(context.get(), RXKB_LOG_LEVEL_CRITICAL);
    // The context member is already built here, so a throw still releases it through unref.
    if (!rxkb_context_parse(context.get(), "evdev"))
        throw std::runtime_error("cannot read the XKB rules' registry (evdev.xml): is xkb-data installed?");
}

xkb_registry::~xkb_registry() = default;

std::vector<std::string> xkb_registry::layouts() const
{
    std::vector<std::string> names;
    // A layout and each of its variants are separate entries; those without a variant are the
    // layouts themselves.
    for (rxkb_layout* l = rxkb_layout_first(context.get()); l; l = rxkb_layout_next(l))
        if (!rxkb_layout_get_variant(l))
            names.push_back(rxkb_layout_get_name(l));
    return sorted_once(std::move(names));
}

std::vector<std::string> xkb_registry::variants(const std::string& layout) const
{
    std::vector<std::string> names;
    for (rxkb_layout* l = rxkb_layout_first(context.get()); l; l = rxkb_layout_next(l)) {
        const char* variant = rxkb_layout_get_variant(l);
        // A layout the registry lacks gives an empty list, not an error.
        if (variant && layout == rxkb_layout_get_name(l))
            names.push_back(variant);
    }
    return sorted_once(std::move(names));
}

std::vector<std::string> xkb_registry::options() const
{
    std::vector<std::string> names;
    for (rxkb_option_group* g = rxkb_option_group_first(context.get()); g; g = rxkb_option_group_next(g))
        for (rxkb_option* o = rxkb_option_first(g); o; o = rxkb_option_next(o))
            names.push_back(rxkb_option_get_name(o));
    return sorted_once(std::move(names));
}

void xkb_registry::check(const keymap_choice& choice) const
{
    const keymap_names& names = choice.names;
    if (given(choice.variant_source)) {
        // Each layout of a list with its variant: "us,de" and ",nodeadkeys".
        const std::vector<std::string> layouts = split(names.layout), variants = split(names.variant);
        for (std::size_t i = 0; i < variants.size(); ++i) {
            // Variants pair with layouts by position; one beyond the last layout is looked up
            // under an empty layout name.
            const std::string layout = i < layouts.size() ? layouts[i] : "";
            if (!variants[i].empty() && !contains(this->variants(layout), variants[i]))
                throw usage_error("unknown XKB variant '" + variants[i] + "' of layout " + layout +
                                  from(choice.variant_source));
        }
    }
    if (given(choice.options_source)) {
        // Fetched once for the whole list, since each call walks every group again.
        const std::vector<std::string> known = options();
        for (const std::string& option : split(names.options))
            if (!option.empty() && !contains(known, option))
                throw usage_error("unknown XKB option '" + option + "'" + from(choice.options_source));
    }
}

} // namespace lumotrace::command
