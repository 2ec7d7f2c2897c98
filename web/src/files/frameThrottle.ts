// Runs a rebuild at most once per animation frame: the first change of a frame runs it at once
// (its render then takes in whatever else arrives before React renders), later changes in the
// same frame run it once in the next frame, unless that rebuild has nothing new to take in.

export interface FrameClock {
  request(fn: () => void): number;
  cancel(id: number): void;
}

export const animationFrames: FrameClock = {
  request: (fn) => requestAnimationFrame(fn),
  cancel: (id) => cancelAnimationFrame(id),
};

export class FrameThrottle {
  private ran = false;
  private deferred = false;
  private tick: number | null = null;

  /**
   * `run` rebuilds; `stale` says whether a deferred rebuild would see anything the last one did
   * not (a rebuild whose data did not move since is skipped).
   */
  constructor(
    private readonly run: () => void,
    private readonly stale: () => boolean = () => true,
    private readonly clock: FrameClock = animationFrames,
  ) {}

  /** A change arrived. */
  changed = (): void => {
    if (!this.ran) this.fire();
    else this.deferred = true;
  };

  dispose(): void {
    if (this.tick !== null) this.clock.cancel(this.tick);
    this.tick = null;
    this.deferred = false;
  }

  private fire(): void {
    this.ran = true;
    this.tick ??= this.clock.request(this.onFrame);
    this.run();
  }

  private onFrame = (): void => {
    this.tick = null;
    this.ran = false;
    if (!this.deferred) return;
    this.deferred = false;
    if (this.stale()) this.fire();
  };
}
