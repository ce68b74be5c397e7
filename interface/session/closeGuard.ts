import { errorMessage } from "../host/errors";
import type { SessionCore, OpenChoice } from "./sessionCore";

// Guards on leaving: the window's close waits until the work is safe (saved
// quietly, asked about, or set aside), then holds the page still while the
// window goes; leaving for an update takes the same road.

export const STALL_MS = 60_000;

export class CloseGuard {
  constructor(private readonly core: SessionCore) {}

  private changeMark(): string {
    return `${this.core.session.mutationRef}:${this.core.session.read().draftRevision}`;
  }

  private atRisk(): boolean {
    return this.core.isDirty() || this.core.session.hasUnsentDrafts() || this.core.session.read().saving || this.core.session.runsAtRisk() > 0 || this.core.busyText() !== null;
  }

  /** The close request of the window: true holds the close back. */
  onCloseRequested(): boolean {
    if (this.core.leaving) return this.core.restartState !== "going";
    if (this.core.hold) {
      void this.runHeld().catch(() => undefined);
      return true;
    }
    this.core.armedInstall = null;
    this.core.pendingCloseFor = "window";
    const ticket = ++this.core.closeTicket;
    this.core.session.capture();
    // The close dialog takes the place of a waiting open's question.
    if (this.core.pendingOpen !== null) this.core.opening.cancelOpen();
    if (!this.atRisk()) return false;
    if (this.core.session.read().path && this.core.persistence) {
      this.core.session.cancelRuns();
      void this.closeSavingQuietly(ticket);
      return true;
    }
    this.core.pendingClose = true;
    this.core.publish();
    return true;
  }

  private async closeSavingQuietly(ticket: number): Promise<void> {
    try {
      await this.core.persistence!.flush();
      await this.core.session.enqueue(() => undefined);
      if (ticket !== this.core.closeTicket) return;
      const mark = this.changeMark();
      const clean = !this.core.isDirty();
      const checkpointed = clean && (await this.core.checkpoint());
      const current = ticket === this.core.closeTicket && mark === this.changeMark();
      if (checkpointed && current && !this.core.session.read().saving && this.core.session.runsAtRisk() === 0 && this.core.busyText() === null) {
        await this.leaveUnderHold(() => this.core.files.destroyWindow());
        return;
      }
      if (this.core.isDirty() || mark !== this.changeMark()) await this.core.checkpoint();
    } catch {
      // A failing flush asks the user instead.
    }
    if (ticket === this.core.closeTicket && !this.core.hold) {
      this.core.pendingClose = true;
      this.core.publish();
    }
  }

  async confirmClose(choice: OpenChoice): Promise<void> {
    if (!this.core.pendingClose || this.core.hold) return;
    if (this.core.pendingCloseFor === "update") return this.confirmUpdate(choice);
    const busy = this.core.busyText();
    if (busy) return this.core.showError(busy);
    const ticket = ++this.core.closeTicket;
    this.core.session.cancelRuns();
    const mark = this.changeMark();
    const attempt = this.core.randomId();
    const current = () => ticket === this.core.closeTicket && mark === this.changeMark();
    const recovery = this.core.persistence;
    let aside = false;
    const id = this.core.session.read().id;
    const giveUp = async (error?: unknown) => {
      if (aside) await recovery?.takeBack(id).catch(() => false);
      if (error !== undefined && ticket === this.core.closeTicket) {
        this.core.pendingClose = true;
        this.core.showError(`Couldn't close: ${errorMessage(error)}`);
      }
      await this.core.checkpoint();
    };
    if (choice !== "discard") {
      const saved = await this.core.saving.guardedSave(choice === "copy", () => ticket === this.core.closeTicket);
      if (!saved) return;
      if (ticket !== this.core.closeTicket || this.core.isDirty()) return void (await this.core.checkpoint());
      if (!(await this.core.checkpoint())) {
        if (mark !== this.changeMark()) await this.core.checkpoint();
        return;
      }
      if (!current()) return void (await this.core.checkpoint());
    } else if (recovery) {
      try {
        aside = await recovery.setAside();
        if (!current()) return giveUp();
        if (aside) await recovery.commitAside(id, attempt);
      } catch (error) {
        return giveUp(error);
      }
      if (!current()) return giveUp();
    }
    if (this.core.session.read().saving || this.core.session.runsAtRisk() > 0 || this.core.busyText() !== null) return giveUp();
    this.core.pendingClose = false;
    this.core.publish();
    try {
      await this.leaveUnderHold(() => (aside ? recovery!.closeDiscarding(attempt) : this.core.files.destroyWindow()));
    } catch (error) {
      await giveUp(error);
    }
  }

  cancelClose(): void {
    if (this.core.restartState !== null) {
      this.core.pendingClose = false;
      return this.core.publish();
    }
    ++this.core.closeTicket;
    this.core.armedInstall = null;
    this.core.leaveBlocked = null;
    this.core.pendingCloseFor = "window";
    this.core.leaving = false;
    this.core.pendingClose = false;
    this.core.publish();
  }

  private async leaveUnderHold(action: () => Promise<unknown>): Promise<void> {
    const editor = this.core.editor();
    this.core.hold = { action, editable: editor?.isEditable ?? true, succeeded: false, running: 0, timer: null };
    editor?.setEditable(false);
    this.core.session.holdWork(true);
    this.core.publish();
    await this.runHeld();
  }

  private async runHeld(): Promise<void> {
    const hold = this.core.hold;
    if (!hold) return;
    hold.running += 1;
    try {
      await hold.action();
      if (!hold.succeeded) {
        hold.succeeded = true;
        hold.timer = this.core.setTimer(() => {
          if (this.core.hold === hold) {
            this.core.leaveStalled = "close";
            this.core.publish();
          }
        }, STALL_MS);
      }
    } catch (error) {
      if (!hold.succeeded && hold.running === 1) {
        this.endHold();
        throw error;
      }
    } finally {
      hold.running -= 1;
    }
  }

  endHold(): void {
    const hold = this.core.hold;
    if (!hold) return;
    if (hold.timer !== null) this.core.clearTimer(hold.timer);
    this.core.hold = null;
    this.core.editor()?.setEditable(hold.editable);
    this.core.leaveStalled = null;
    this.core.session.holdWork(false);
    this.core.publish();
  }

  /** "Quit Korvel" of the leave notice: the held action once more. */
  quitHeldClose(): Promise<void> {
    return this.runHeld().catch(() => undefined);
  }

  async leaveForUpdate(install: () => Promise<boolean>): Promise<"busy" | "asked" | "leaving"> {
    if (this.core.leaving || this.core.hold || this.core.pendingClose) return "busy";
    const busy = this.core.busyText();
    if (busy) {
      this.core.leaveBlocked = busy;
      this.core.publish();
      return "busy";
    }
    this.core.armedInstall = install;
    this.core.pendingCloseFor = "update";
    this.core.leaving = true;
    const ticket = ++this.core.closeTicket;
    let mark = this.changeMark();
    const ask = (): "asked" => {
      this.core.leaving = false;
      if (ticket === this.core.closeTicket) this.core.pendingClose = true;
      this.core.publish();
      return "asked";
    };
    this.core.publish();
    const risky = this.core.isDirty() || this.core.session.hasUnsentDrafts() || this.core.session.read().saving || this.core.session.runsAtRisk() > 0;
    if (risky) {
      if (!this.core.session.read().path || !this.core.persistence) return ask();
      try {
        this.core.session.cancelRuns();
        await this.core.persistence.flush();
        await this.core.session.enqueue(() => undefined);
        mark = this.changeMark();
        if (this.core.isDirty()) {
          await this.core.checkpoint();
          return ask();
        }
        if (!(await this.core.checkpoint())) return ask();
      } catch {
        return ask();
      }
    }
    return this.commitUpdate(mark, ticket);
  }

  private async commitUpdate(mark: string, ticket: number): Promise<"busy" | "asked" | "leaving"> {
    await this.core.session.enqueue(() => undefined);
    const install = this.core.armedInstall;
    if (!install) {
      this.core.leaving = false;
      this.core.publish();
      return "asked";
    }
    if (this.core.isDirty() || this.core.session.read().saving || this.core.session.runsAtRisk() > 0 || mark !== this.changeMark()) {
      this.core.leaving = false;
      if (ticket === this.core.closeTicket) this.core.pendingClose = true;
      this.core.publish();
      await this.core.checkpoint();
      return "asked";
    }
    const busy = this.core.busyText();
    if (busy) {
      this.blockUpdate(busy);
      return "busy";
    }
    this.core.armedInstall = null;
    this.core.pendingCloseFor = "window";
    this.core.restartState = "running";
    this.core.session.holdWork(true);
    this.core.publish();
    let installed = false;
    try {
      installed = await install();
    } catch {
      installed = false;
    }
    if (installed) {
      this.core.restartState = "going";
      this.core.updateTimer = this.core.setTimer(() => {
        if (this.core.leaving) {
          this.core.leaveStalled = "restart";
          this.core.publish();
        }
      }, STALL_MS);
    } else {
      this.core.restartState = null;
      this.core.session.holdWork(false);
      this.core.leaving = false;
    }
    this.core.publish();
    return "leaving";
  }

  /** Work that may not be interrupted refuses the update: the reason is kept and the window state restored. */
  private blockUpdate(reason: string): void {
    this.core.leaveBlocked = reason;
    this.core.armedInstall = null;
    this.core.pendingCloseFor = "window";
    this.core.leaving = false;
    this.core.publish();
  }

  private async confirmUpdate(choice: OpenChoice): Promise<void> {
    if (choice === "discard") return;
    const ticket = ++this.core.closeTicket;
    this.core.leaving = true;
    const busy = this.core.busyText();
    if (busy) {
      this.core.pendingClose = false;
      return this.blockUpdate(busy);
    }
    this.core.session.cancelRuns();
    const saved = await this.core.saving.guardedSave(choice === "copy", () => ticket === this.core.closeTicket);
    if (!saved || this.core.isDirty()) {
      if (saved) await this.core.checkpoint();
      this.core.leaving = false;
      return this.core.publish();
    }
    const mark = this.changeMark();
    if (!(await this.core.checkpoint()) || ticket !== this.core.closeTicket) {
      this.core.leaving = false;
      return this.core.publish();
    }
    this.core.pendingClose = false;
    this.core.publish();
    await this.commitUpdate(mark, ticket);
  }
}
