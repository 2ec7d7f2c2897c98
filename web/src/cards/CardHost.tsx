// Shows the head of the card queue (each card a lazily loaded chunk) and prepares the cards once,
// after start-up routing has finished.

import { Suspense, useEffect, useState } from "react";
import { lazyChunk } from "../lib/lazy";
import { useStore } from "../lib/store";
import { appIdentity } from "../update/updates";
import { applySetup, cardQueue, dismissWhatsNew, prepareCards } from "./cards";

const WhatsNewChunk = lazyChunk("WhatsNew", () => import("./WhatsNew"));
const SetupChunk = lazyChunk("SetupCard", () => import("./SetupCard"));

let prepared = false;

export function CardHost({ routed }: { routed: boolean }) {
  const queue = useStore(cardQueue);
  const [product, setProduct] = useState("Tarnwick");
  useEffect(() => {
    if (!routed || prepared) return;
    prepared = true;
    void prepareCards();
  }, [routed]);
  const head = queue[0];
  useEffect(() => {
    if (head === undefined) return;
    let live = true;
    void appIdentity().then((id) => live && setProduct(id.productName));
    return () => {
      live = false;
    };
  }, [head]);
  if (head === undefined) return null;
  const WhatsNew = WhatsNewChunk.Component;
  const Setup = SetupChunk.Component;
  return (
    <Suspense fallback={null}>
      {head.kind === "whatsNew" ? <WhatsNew product={product} onDismiss={() => void dismissWhatsNew()} /> : <Setup product={product} items={head.items} onApply={(c) => void applySetup(c)} />}
    </Suspense>
  );
}
