// The setup card: one switch per integration not yet in place, all on at first; OK applies the
// ones left on, Skip (or the scrim, or Escape) applies none.

import { useState } from "react";
import { translate } from "../lib/i18n";
import { withPlatformKeys } from "../lib/commands";
import Toggle from "../components/Toggle";
import CardShell, { cardButton, cardPrimary } from "./CardShell";
import { SETUP_STEPS, type SetupStepId } from "./cards";

export default function SetupCard({ product, items, onApply }: { product: string; items: SetupStepId[]; onApply: (chosen: SetupStepId[]) => void }) {
  const [on, setOn] = useState<Record<string, boolean>>(() => Object.fromEntries(items.map((i) => [i, true])));
  const steps = SETUP_STEPS.filter((s) => items.includes(s.id));
  return (
    <CardShell
      kind="setup"
      eyebrow={product}
      title={translate("setupCard.title")}
      onDismiss={() => onApply([])}
      actions={
        <>
          <button type="button" className={`${cardButton} tw-card-skip`} onClick={() => onApply([])}>
            {translate("setupCard.skip")}
          </button>
          <button type="button" className={`${cardPrimary} tw-card-ok`} data-autofocus onClick={() => onApply(items.filter((i) => on[i]))}>
            {translate("setupCard.ok")}
          </button>
        </>
      }
    >
      {steps.map((s) => (
        <div key={s.id} className="tw-setup-step flex items-center gap-3 py-2" data-step={s.id}>
          <div className="min-w-0 flex-1">
            <div>{withPlatformKeys(translate(s.label))}</div>
            <div className="text-xs text-neutral-500">{translate(s.hint)}</div>
          </div>
          <Toggle checked={on[s.id] === true} ariaLabel={withPlatformKeys(translate(s.label))} onChange={(v) => setOn((cur) => ({ ...cur, [s.id]: v }))} />
        </div>
      ))}
      <p className="mt-2 text-xs text-neutral-500">{translate("setupCard.note")}</p>
    </CardShell>
  );
}
