// An accessibility audit of what a page shows right now, by axe-core (pinned in package-lock.json).
import fs from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// The impacts that fail a test; "minor" and "moderate" findings are advice.
const FAILING = new Set(["serious", "critical"]);

// Runs the WCAG 2 A/AA rules and axe's best practices on the whole document and returns one line
// per failing element: "rule: selector (summary)". An empty list means nothing serious was found.
export async function audit(page) {
  // Through the debugging protocol rather than a script tag, so the page's own content security
  // policy does not stop it.
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"] },
      resultTypes: ["violations"],
    });
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => ({ impact: n.impact, target: n.target.join(" "), summary: n.failureSummary || "" })),
    }));
  });
  const found = [];
  for (const v of violations)
    for (const n of v.nodes)
      if (FAILING.has(n.impact || v.impact)) found.push(`${v.id}: ${n.target} (${n.summary.replace(/\s+/g, " ").trim()})`);
  return found;
}

// The same audit in the light and the dark scheme, each finding led by its scheme; the page is left
// in the light scheme.
export async function auditSchemes(page) {
  const found = [];
  for (const scheme of ["dark", "light"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const f of await audit(page)) found.push(`${scheme} ${f}`);
  }
  return found;
}
