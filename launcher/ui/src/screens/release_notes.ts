// A release's notes in their light Markdown form, as safe markup: from the
// "what's new" heading on, bold, code, links as their text, lists and headings.
import { esc } from "../escape";

const START = /^#*\s*(\*\*)?\s*(changes|what's new|new)\b/i;

function inline(text: string): string {
  return esc(text)
    .replace(/\*\*(.+?)\*\*/g, "<b>$1</b>")
    .replace(/`(.+?)`/g, "<code>$1</code>")
    .replace(/\[([^\]]*)\]\(([^)]*)\)/g, "$1");
}

export function renderNotes(notes: string): string {
  const lines = notes.split(/\r?\n/);
  const first = lines.findIndex((l) => START.test(l.trim()));
  let html = "";
  let list = false;
  // Empty lines are dropped first, so a list goes on across them.
  for (const line of lines.slice(first < 0 ? 0 : first).filter((l) => l.trim())) {
    const item = /^[-*]\s+(.*)$/.exec(line.trim());
    if (item) {
      if (!list) html += "<ul>";
      list = true;
      html += `<li>${inline(item[1])}</li>`;
      continue;
    }
    if (list) html += "</ul>";
    list = false;
    const heading = /^#+\s+(.*)$/.exec(line.trim());
    if (heading) html += `<p><b>${inline(heading[1])}</b></p>`;
    else html += `<p>${inline(line.trim())}</p>`;
  }
  if (list) html += "</ul>";
  return html;
}
