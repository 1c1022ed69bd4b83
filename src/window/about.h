#pragma once
// What the about box and the update notice show. The texts and the filling of
// wxAboutDialogInfo live here, apart from the window, so that they can be checked without
// opening the box; wrapping takes the measure of the font the box will use.
#include "window/text_wrap.h"

#include <wx/aboutdlg.h>

#include <string>

namespace kv {

inline constexpr int about_description_width = 350;
inline constexpr int about_licence_width = 500;

// The translatable description of the program (English source text).
extern const char* const about_text;
// The licence notice; a legal text, so never translated.
extern const char* const licence_notice;

extern const char* const maker_name;
extern const char* const maker_copyright;
extern const char* const maker_site;
extern const char* const maker_contact;

// The about box of the Help menu: name, version, copyright, description, site,
// developers and licence, the texts wrapped with measure.
wxAboutDialogInfo make_about_info(const TextMeasure& measure);

// The update notice: only the description is set, wrapped to the description width.
wxAboutDialogInfo make_update_notice_info(const std::string& notice, const TextMeasure& measure);

}  // namespace kv
