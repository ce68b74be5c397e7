import { loadPrivacyState } from "../editor/privacyState";
import { invoke } from "../host/invoke";
import { startCommandKeyGuard } from "../ui/modifiedKeys";

/** What the window's page sets up once, before the first render. */
export function startWindowPage(): void {
  startCommandKeyGuard();
  void loadPrivacyState(() => invoke("get_settings"));
}
