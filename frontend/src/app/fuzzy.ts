// The palette's match: every character of the query in order, case-folded; a higher score for
// matches at word starts and in a run, a lower one for a later first match.
export function fuzzyScore(query: string, text: string): number | null {
  const q = query.trim().toLowerCase();
  if (!q) return 0;
  const s = text.toLowerCase();
  let score = 0;
  let at = -1;
  let run = 0;
  for (const ch of q) {
    if (ch === ' ') continue;
    const found = s.indexOf(ch, at + 1);
    if (found < 0) return null;
    const wordStart = found === 0 || /[\s·:/_\-.]/.test(s[found - 1]);
    run = found === at + 1 ? run + 1 : 0;
    score += 1 + (wordStart ? 3 : 0) + run * 2;
    if (at < 0) score -= Math.min(found, 10) * 0.1;
    at = found;
  }
  return score;
}

export function fuzzyFilter<T>(items: T[], query: string, text: (item: T) => string): T[] {
  return items
    .map((item) => ({ item, score: fuzzyScore(query, text(item)) }))
    .filter((x): x is { item: T; score: number } => x.score !== null)
    .sort((a, b) => b.score - a.score)
    .map((x) => x.item);
}
