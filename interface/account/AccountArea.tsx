import { useEffect, useState } from "react";
import { AUTH_REQUIRED_EVENT } from "../host/errors";
import { AccountDialog } from "./AccountDialog";
import { AccountMenu, type AccountMenuProps } from "./AccountMenu";
import { getAccount } from "./commands";
import { signedInEmail } from "./identity";

/**
 * The header's account corner: the avatar menu and the account dialog, which
 * also opens whenever some part of the page says the user must sign in.
 */
export function AccountArea({ onAccountObserved, ...menu }: Omit<AccountMenuProps, "identity" | "onOpenAccount"> & {
  /** Every account the dialog loads, or null when it finds nobody signed in, by e-mail. */
  onAccountObserved?: (email: string | null) => void;
} = {}) {
  const [dialogOpen, setDialogOpen] = useState(false);

  useEffect(() => {
    // A session restored at start shows in the menu without opening the dialog.
    signedInEmail.observeRead(getAccount());
    const openDialog = () => setDialogOpen(true);
    window.addEventListener(AUTH_REQUIRED_EVENT, openDialog);
    return () => window.removeEventListener(AUTH_REQUIRED_EVENT, openDialog);
  }, []);

  return (
    <>
      <AccountMenu {...menu} identity={signedInEmail} onOpenAccount={() => setDialogOpen(true)} />
      {dialogOpen && (
        <AccountDialog
          onClose={() => setDialogOpen(false)}
          onAccountChange={(account) => {
            signedInEmail.observe(account);
            onAccountObserved?.(account?.email ?? null);
          }}
        />
      )}
    </>
  );
}
