// How much of a panel's empty state fits in its height.

export type EmptyTier = "full" | "compact" | "minimal";

export const EMPTY_SIZES = {
  fullBaseWithChoices: 196,
  fullPerChoice: 52,
  compactBaseWithChoices: 92,
  compactPerChoice: 36,
  fullWithoutChoices: 150,
  margin: 16,
  minimalChoicesRow: 28,
  hint: 26,
  secondary: 48,
  title: 28,
} as const;

export interface EmptyLayout {
  tier: EmptyTier;
  icon: boolean;
  hint: boolean;
  secondary: boolean;
  title: boolean;
}

/** The tier and the parts shown for a height (Infinity until measured). */
export function emptyLayout(
  height: number,
  parts: { choices: number; hint: boolean; secondary: boolean },
): EmptyLayout {
  const S = EMPTY_SIZES;
  const n = parts.choices;
  let tier: EmptyTier;
  if (n === 0) tier = height >= S.fullWithoutChoices ? "full" : "compact";
  else if (height >= S.fullBaseWithChoices + S.fullPerChoice * n) tier = "full";
  else if (height >= S.compactBaseWithChoices + S.compactPerChoice * n) tier = "compact";
  else tier = "minimal";

  if (tier === "full") return { tier, icon: true, hint: parts.hint, secondary: parts.secondary, title: true };

  let budget = height - S.margin - (n === 0 || tier === "minimal" ? S.minimalChoicesRow : S.compactPerChoice * n);
  let hint = false;
  let secondary = false;
  if (parts.hint && budget >= S.hint) {
    hint = true;
    budget -= S.hint;
  }
  if (parts.secondary && budget >= S.secondary) {
    secondary = true;
    budget -= S.secondary;
  }
  const title = budget >= S.title;
  return { tier, icon: false, hint, secondary, title };
}
