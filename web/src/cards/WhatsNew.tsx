// The What's New card: the release notes of this version, rendered as text (never as HTML).

import { Fragment, type ReactNode } from "react";
import { translate } from "../lib/i18n";
import { withPlatformKeys } from "../lib/commands";
import { openExternal } from "../editor/links";
import CardShell, { cardButton, cardPrimary } from "./CardShell";
import { CHANGELOG_URL, RELEASE_NOTES, SUPPORT_URL } from "./cards";
import { inline, noteBlocks, splitTitle, type Inline } from "./notes";

function Marks({ nodes }: { nodes: Inline[] }): ReactNode {
  return nodes.map((n, i) => {
    switch (n.t) {
      case "text":
        return <Fragment key={i}>{n.text}</Fragment>;
      case "code":
        return (
          <code key={i} className="rounded bg-neutral-100 px-1 text-[0.9em] dark:bg-neutral-800">
            {n.text}
          </code>
        );
      case "strong":
        return (
          <strong key={i}>
            <Marks nodes={n.children} />
          </strong>
        );
      case "em":
        return (
          <em key={i}>
            <Marks nodes={n.children} />
          </em>
        );
      case "link":
        return (
          <a
            key={i}
            href={n.href}
            className="text-blue-600 hover:underline dark:text-blue-400"
            onClick={(e) => {
              e.preventDefault();
              void openExternal(n.href);
            }}
          >
            <Marks nodes={n.children} />
          </a>
        );
    }
  });
}

export default function WhatsNew({ product, onDismiss }: { product: string; onDismiss: () => void }) {
  const { title, body } = splitTitle(noteBlocks(withPlatformKeys(RELEASE_NOTES.body)));
  return (
    <CardShell
      kind="whatsNew"
      eyebrow={translate("whatsNew.eyebrow", { product, version: RELEASE_NOTES.version })}
      title={title === null ? null : inline(title).map((n) => (n.t === "text" || n.t === "code" ? n.text : "")).join("")}
      onDismiss={onDismiss}
      actions={
        <>
          <button type="button" className={cardButton} onClick={() => void openExternal(CHANGELOG_URL)}>
            {translate("whatsNew.changelog")}
          </button>
          <button type="button" className={cardButton} onClick={() => void openExternal(SUPPORT_URL)}>
            {translate("whatsNew.support")}
          </button>
          <button type="button" className={`${cardPrimary} tw-card-dismiss`} data-autofocus onClick={onDismiss}>
            {translate("whatsNew.dismiss")}
          </button>
        </>
      }
    >
      {body.map((b, i) =>
        b.t === "h" ? (
          <h3 key={i} className="mt-3 text-[11px] font-semibold tracking-wide text-neutral-500 uppercase">
            <Marks nodes={inline(b.text)} />
          </h3>
        ) : b.t === "p" ? (
          <p key={i} className="mt-2">
            <Marks nodes={inline(b.text)} />
          </p>
        ) : (
          <ul key={i} className="mt-2 list-disc space-y-1 pl-5">
            {b.items.map((item, j) => (
              <li key={j}>
                <Marks nodes={inline(item)} />
              </li>
            ))}
          </ul>
        ),
      )}
    </CardShell>
  );
}
