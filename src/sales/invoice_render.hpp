#pragma once
// The printed invoice: the document data handed to the themes, the six themes, the accent colour,
// the logo and signature images and the e-invoice block. One renderer serves the live preview, the
// print and PDF windows and the saved-invoice PDF. Pure functions: every text from a record is
// HTML-escaped, colours and images are accepted only in their checked forms, and the markup carries
// no inline style (the page runs under a content security policy), so colours travel as data
// attributes the page turns into CSS variables.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sales/tax_engine.hpp"

namespace kovira::sales {

struct InvTheme {
    const char* id;
    const char* label;
    const char* accent;
    const char* background;  // of the picker's swatch
};

// THEMES, in the picker's order.
const std::vector<InvTheme>& invThemes();
// The theme of an id; an id not in the list gives Classic.
const InvTheme& invTheme(std::string_view id);

inline constexpr const char* kInvDefaultColor = "#1f2937";
inline constexpr const char* kInvDefaultTheme = "gst";
// The colour bar's named swatches, in order.
const std::vector<std::string>& invColorSwatches();

// A colour as CSS may take it: "#RGB" or "#RRGGBB" only.
bool invColorValid(std::string_view color);
// The stored accent, or the default when it is absent or not a colour.
std::string invColorOrDefault(std::string_view color);
// Text colour on the accent: "#111827" on a light accent (luminance above 0.6), else "#ffffff";
// an unreadable colour gives white.
std::string invAccentTX(std::string_view color);
// Softened text on the accent: black at 55 % with dark text, white at 70 % with white text.
std::string invAccentSoft(std::string_view color);

// Logo and signature: accepted only as base64 data URLs of PNG, JPEG, GIF or WebP images.
enum class InvImageKind { Logo, ESign };
inline constexpr size_t kInvLogoMaxBytes = 500000;
inline constexpr size_t kInvESignMaxBytes = 300000;
inline constexpr int kInvLogoMaxSide = 360;
inline constexpr int kInvESignMaxSide = 320;
inline constexpr const char* kInvImageNotImage = "❌ Only a PNG, JPEG, GIF or WebP image can be used";
bool invImageDataUrlValid(std::string_view url);
// The refusal of an upload ("" when it is accepted): not an image, or over the size limit
// ("Logo file must be under 500KB", "Signature file must be under 300KB") by its decoded bytes.
std::string invImageRefusal(InvImageKind kind, std::string_view url);
// The stored size of an uploaded image: scale = min(1, limit / longer side), sides rounded.
struct InvImageSize {
    int width = 0, height = 0;
    bool scaled = false;
};
InvImageSize invImageTargetSize(int width, int height, InvImageKind kind);

// What the print settings add to the record: theme, accent, images, ship-to setting, e-invoice.
struct InvRenderOptions {
    std::string theme = kInvDefaultTheme;
    std::string color = kInvDefaultColor;  // checked again before use
    std::string logo;                      // a data URL, else nothing is drawn
    std::string esign;
    bool showShipAlways = true;
    json einvoice;  // {irn, ackNo, ackDt, signedQR} of the saved invoice of the same number, or null
};

// invCollectPreviewData: the document data of a record (the form's record, or a saved one) with the
// tax engine's figures and the business profile.
json invCollectPreviewData(const json& record, const SalesResult& r, const json& profile, bool showShipAlways);

// invRenderTheme: the theme's markup followed by the e-invoice block. An unknown id renders Classic.
std::string invRenderTheme(std::string_view themeId, const json& data, const InvRenderOptions& opt);

// The whole document of a record: the engine's figures, the data, the theme.
std::string invRenderRecord(const json& record, const json& profile, const InvRenderOptions& opt);
std::string invRenderRecord(const json& record, const SalesResult& r, const json& profile, const InvRenderOptions& opt);

// Shared pieces, exposed for the other document forms.
std::string invRowsHtml(const json& data);
std::string invTotalsHtml(const json& data);
std::string invEwbVehicleHtml(const json& data);
std::string invEInvoiceHtml(const json& einvoice);

// The print window's title: "Invoice - {number}" (or "Draft"); the PDF window's: the number (or
// "Invoice"). Plain text: the page sets it as the title's text.
std::string invPrintTitle(const json& record);
std::string invPdfTitle(const json& record);

// The generic printed document of the other forms: a title, blocks of labelled fields, tables and
// totals, every text escaped. Input: {title, blocks:[{heading, fields:[[label, value]...],
// table:{columns:[...], rows:[[...]...]}}], totals:[[label, value]...], footer}.
std::string genericDocumentHtml(const json& doc);

// The e-mail of an invoice as the dialog first shows it.
struct InvEmailDraft {
    std::string to;
    std::string subject;
    std::string message;
};
InvEmailDraft invEmailDraft(const json& record, const SalesResult& r);

}  // namespace kovira::sales
