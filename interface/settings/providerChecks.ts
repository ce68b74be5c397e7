// Checks of the own endpoint's fields before anything is stored. The host
// sends the key only over https or plain http to this computer, so an address
// it would refuse at the first request is refused here, with the reason.

const CONTROL = /\p{Cc}/u;

export const ADDRESS_MISSING = "Enter the endpoint's address.";
export const ADDRESS_NOT_WEB = "The address must begin with https:// (or http:// for a server on this computer).";
export const ADDRESS_PLAIN_HTTP = "Plain http is only allowed to this computer (localhost, 127.0.0.1 or [::1]); use https for any other server.";
export const ADDRESS_MALFORMED = "This is not a complete address; it should look like https://api.example.com/v1.";
export const ADDRESS_USER_INFO = "The address cannot hold a user name or password; enter the key in the Provider key field.";
export const MODEL_MISSING = "Enter the model name.";
export const MODEL_CONTROL = "The model name cannot contain control characters such as line breaks or tabs.";

/** Whether a plain http address names this computer, by the same rule as the host's client. */
export function isLocalHttpAddress(address: string): boolean {
  if (address.slice(0, 7).toLowerCase() !== "http://") return false;
  let authority = address.slice(7);
  const end = authority.search(/[/?#\\]/);
  if (end >= 0) authority = authority.slice(0, end);
  const at = authority.lastIndexOf("@");
  if (at >= 0) authority = authority.slice(at + 1);
  let host: string;
  if (authority.startsWith("[")) {
    const close = authority.indexOf("]");
    if (close < 0) return false;
    host = authority.slice(0, close + 1);
  } else {
    const colon = authority.indexOf(":");
    host = colon < 0 ? authority : authority.slice(0, colon);
  }
  const rest = authority.slice(host.length);
  if (rest !== "" && !rest.startsWith(":")) return false;
  const name = host.toLowerCase();
  if (name === "localhost" || name === "[::1]") return true;
  const parts = name.split(".");
  return parts.length === 4 && parts[0] === "127" && parts.every((part) => /^\d{1,3}$/.test(part) && Number(part) <= 255);
}

/** The trimmed base address's refusal, or null when it may be stored. */
export function baseAddressProblem(address: string): string | null {
  if (address === "") return ADDRESS_MISSING;
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(address)?.[1]?.toLowerCase();
  if (scheme !== "https" && scheme !== "http") return ADDRESS_NOT_WEB;
  if (CONTROL.test(address) || /\s/.test(address)) return ADDRESS_MALFORMED;
  let parsed: URL;
  try {
    parsed = new URL(address);
  } catch {
    return ADDRESS_MALFORMED;
  }
  if (!/^[a-z]+:\/\//i.test(address) || parsed.hostname === "") return ADDRESS_MALFORMED;
  // The host sends nothing to an address with a user name or password in it.
  if (parsed.username !== "" || parsed.password !== "") return ADDRESS_USER_INFO;
  if (scheme === "http" && !isLocalHttpAddress(address)) return ADDRESS_PLAIN_HTTP;
  return null;
}

/** The trimmed model name's refusal, or null. */
export function modelNameProblem(model: string): string | null {
  if (model === "") return MODEL_MISSING;
  return CONTROL.test(model) ? MODEL_CONTROL : null;
}
