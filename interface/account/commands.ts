// The page's calls to the account commands of the host. Results keep the
// services' snake_case names; failures arrive as the host's AppError.
import { invoke } from "../host/invoke";

export interface AuthStatus {
  authenticated: boolean;
  email: string | null;
  verification_required: boolean;
}

export interface AccountOrganization {
  id: string;
  name: string;
  status: string | null;
  role: string;
  membership: string;
}

export interface AccountSummary {
  email: string;
  account_type: "personal" | "organization";
  organization: AccountOrganization | null;
  default_model: string | null;
}

export interface OrganizationSummary {
  organization: { id: string; name: string; status: string | null };
}

export interface OrganizationMember {
  user_id: string;
  email: string;
  role: string;
  status: string;
  created_at: string;
}

export interface MembersResponse {
  members: OrganizationMember[];
}

export type MemberAction = "approve" | "deny" | "deactivate";
export type MemberRole = "member" | "admin";

export const authStatus = () => invoke<AuthStatus>("auth_status");
export const sendOtp = (email: string) => invoke<AuthStatus>("auth_send_otp", { email });
export const verifyOtp = (email: string, token: string) => invoke<AuthStatus>("auth_verify_otp", { email, token });
export const signUp = (email: string, password: string) => invoke<AuthStatus>("auth_sign_up", { email, password });
export const signIn = (email: string, password: string) => invoke<AuthStatus>("auth_sign_in", { email, password });
export const updatePassword = (password: string) => invoke<AuthStatus>("auth_update_password", { password });
export const signOut = () => invoke<null>("auth_sign_out");
export const getAccount = () => invoke<AccountSummary>("get_account");
export const getOrganization = () => invoke<OrganizationSummary>("get_organization");
export const getOrganizationMembers = () => invoke<MembersResponse>("get_organization_members");
export const organizationMemberAction = (userId: string, action: MemberAction) =>
  invoke<unknown>("organization_member_action", { userId, action });
export const organizationMemberRole = (userId: string, role: MemberRole) =>
  invoke<unknown>("organization_member_role", { userId, role });
