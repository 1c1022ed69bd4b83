/*
 * Defines the program's about texts and fills the two wxAboutDialogInfo records the window shows.
 * Each long text is wrapped to a fixed pixel width with the caller's measure, so the lines break
 * where the box's font needs them to. The description is translated before wrapping; the licence
 * is kept in its source language.
 */
#include "window/about.h"

#include "common/translate.h"
#include "window/update_check.h"

namespace kv {

const char* const about_text =
    "Kestrelview (Client version)\n"
    "\n"
    "\n"
    "The Kestrelview's goal is to access to remote computer across firewall and proxy:\n"
    "- No needed to know IPs address\n"
    "- Access only need KEY/PASSWORD\n"
    "- Use websocket VPN to connect server and client\n"
    "- Use Auth server (Kestrelview-Server) to generate auth access\n"
    "\n"
    "        ";

const char* const licence_notice =
    "Kestrelview is free software: you can redistribute it and/or modify it under the terms of the GNU "
    "General Public License as published by the Free Software Foundation, either version 3 of the License, "
    "or (at your option) any later version.\n"
    "\n"
    "Kestrelview is distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY; without even "
    "the implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE. See the GNU General Public "
    "License for more details.\n"
    "\n"
    "You should have received a copy of the GNU General Public License along with Kestrelview; if not, see "
    "https://www.gnu.org/licenses/.\n";

const char* const maker_name = "The Kestrelview team";
const char* const maker_copyright = "(C) 2026 The Kestrelview team";
const char* const maker_site = "https://kestrelview.example.org";
const char* const maker_contact = "team@kestrelview.example.org";

wxAboutDialogInfo make_about_info(const TextMeasure& measure) {
  wxAboutDialogInfo info;
  info.SetName("Kestrelview");
  // The version string comes from format_version applied to program_version.
  info.SetVersion(wxString::FromUTF8(format_version(program_version)));
  info.SetCopyright(wxString::FromUTF8(maker_copyright));
  // Translating before wrapping means the line breaks fit the translated text, whose length can
  // differ from the English.
  info.SetDescription(wxString::FromUTF8(wrap_text(_(about_text), about_description_width, measure)));
  info.SetWebSite(wxString::FromUTF8(maker_site), wxString::FromUTF8(maker_name));
  info.AddDeveloper(wxString::FromUTF8(maker_contact));
  info.AddDeveloper(wxString::FromUTF8(maker_name));
  // The licence uses the wider licence width, 500 against 350 for the description.
  info.SetLicence(wxString::FromUTF8(wrap_text(licence_notice, about_licence_width, measure)));
  return info;
}

// Only the description is filled in, so the box shows nothing but the wrapped notice.
wxAboutDialogInfo make_update_notice_info(const std::string& notice, const TextMeasure& measure) {
  wxAboutDialogInfo info;
  info.SetDescription(wxString::FromUTF8(wrap_text(notice, about_description_width, measure)));
  return info;
}

}  // namespace kv
