// The attention dot: a small filled circle in the agent colour with a soft halo, beside a home
// whose agent finished, exited or posted while the user was elsewhere.

import { translate } from "../lib/i18n";
import { tipAttributes } from "../lib/tooltips";
import { useStoreSelector } from "../lib/store";
import { AGENT_COLOUR } from "../agents/marks";
import type { Attention } from "./attention";

export function AttentionDot({ attention, home }: { attention: Attention; home: string }) {
  const lit = useStoreSelector(attention.store, (s) => s.lit.has(home));
  if (!lit) return null;
  const label = translate("workspace.agentNeedsYou");
  return (
    <span
      className="tw-attention-dot inline-block h-2 w-2 shrink-0 rounded-full"
      role="img"
      aria-label={label}
      {...tipAttributes(label)}
      style={{ background: AGENT_COLOUR, boxShadow: `0 0 0 3px color-mix(in oklch, ${AGENT_COLOUR} 25%, transparent)` }}
    />
  );
}
