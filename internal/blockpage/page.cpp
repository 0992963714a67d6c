#include "internal/blockpage/page.hpp"

namespace torvane::blockpage {

// Without an organisation's logo the brand row shows the product's mark, a shield with a
// check drawn in the text colour.
const std::string_view kPageTemplate = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>{{.Title}}</title>
<style>
:root { color-scheme: dark; }
* { box-sizing: border-box; }
html, body { margin: 0; padding: 0; }
body {
  min-height: 100vh; display: flex; align-items: center; justify-content: center;
  padding: 24px 16px; background: #0f1117; color: #f4f6f8;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  font-size: 16px; line-height: 1.5;
}
main { width: 100%; max-width: 560px; }
a { color: #a8b5ff; }
.brand { display: flex; align-items: center; gap: 10px; margin: 0 0 16px; font-size: 15px; font-weight: 600; }
.brand img, .brand svg { width: 28px; height: 28px; border-radius: 6px; flex: none; }
.brand img { object-fit: contain; }
.card {
  background: #191c24; border: 1px solid #303542; border-top: 4px solid #ff5b61;
  border-radius: 12px; padding: 32px;
}
.status {
  display: flex; align-items: center; gap: 8px; margin: 0;
  color: #ff5b61; font-size: 13px; font-weight: 700; letter-spacing: 0.08em; text-transform: uppercase;
}
.status .sign {
  display: inline-flex; align-items: center; justify-content: center; width: 22px; height: 22px;
  border: 2px solid #ff5b61; border-radius: 50%; font-size: 15px; line-height: 1;
}
h1 { margin: 14px 0 10px; font-size: 28px; line-height: 1.25; font-weight: 700; }
.mono { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace; }
.domain {
  display: inline-block; max-width: 100%; margin: 0 0 14px; padding: 6px 10px;
  background: #0f1117; border: 1px solid #303542; border-radius: 6px;
  font-size: 15px; overflow-wrap: anywhere;
}
.message { margin: 0 0 22px; color: #a8afbd; }
dl { margin: 0; border-top: 1px solid #303542; }
.row { display: flex; gap: 16px; padding: 10px 0; border-bottom: 1px solid #303542; }
dt { flex: 0 0 96px; color: #a8afbd; }
dd { flex: 1; margin: 0; min-width: 0; overflow-wrap: anywhere; }
.support {
  display: inline-block; margin-top: 24px; padding: 10px 18px;
  border: 1px solid #a8b5ff; border-radius: 8px; color: #a8b5ff; font-weight: 600; text-decoration: none;
}
.support:hover, .support:focus { background: rgba(168, 181, 255, 0.12); }
footer { margin-top: 18px; text-align: center; color: #a8afbd; font-size: 13px; }
@media (max-width: 519.98px) {
  .card { padding: 24px; }
  h1 { font-size: 24px; }
  .row { flex-direction: column; gap: 2px; }
  dt { flex: none; }
}
</style>
</head>
<body>
<main>
<div class="brand">
{{if .LogoURL}}<img src="{{.LogoURL}}" width="28" height="28" alt="Organization logo" referrerpolicy="no-referrer">{{else}}<svg viewBox="0 0 28 28" width="28" height="28" aria-hidden="true" fill="none" stroke="#f4f6f8" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M14 3 L23 6.5 V13 C23 18.6 19.3 22.9 14 25 C8.7 22.9 5 18.6 5 13 V6.5 Z"/><path d="M10 14 L13 17 L18.5 11"/></svg>{{end}}
<span>{{if .BrandName}}{{.BrandName}}{{else}}Torvane Secure Web{{end}}</span>
</div>
<section class="card" role="alert">
<p class="status"><span class="sign" aria-hidden="true">&#215;</span><span>Website blocked</span></p>
<h1>{{.Title}}</h1>
{{if .Domain}}<div class="domain mono">{{.Domain}}</div>
{{end}}<p class="message">{{.Message}}</p>
<dl>
<div class="row"><dt>Category</dt><dd>{{.Category}}</dd></div>
<div class="row"><dt>Reason</dt><dd>{{.Reason}}</dd></div>
{{if .ShowCorrelationID}}{{if .CorrelationID}}<div class="row"><dt>Reference</dt><dd class="mono">{{.CorrelationID}}</dd></div>
{{end}}{{end}}</dl>
{{if .SupportURL}}<a class="support" href="{{.SupportURL}}" target="_blank" rel="noopener noreferrer">Contact support</a>
{{end}}</section>
<footer>Protected by Torvane &#183; {{.Year}}</footer>
</main>
</body>
</html>
)PAGE";

const std::vector<std::string>& pageFields() {
  static const std::vector<std::string> fields{"Title",  "BrandName",     "Message",  "LogoURL", "SupportURL",
                                               "Domain", "CorrelationID", "Category", "Reason",  "Year",
                                               "ShowCorrelationID"};
  return fields;
}

}  // namespace torvane::blockpage
