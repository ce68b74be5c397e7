import { Mark } from "@tiptap/core";

// comment, insertion and deletion share one shape: never inclusive and excluding
// nothing, so several comments' marks of one type can lie on the same text.
function reviewMark(name: string, className: string, idAttribute: string, carriesProposal: boolean) {
  return Mark.create({
    name,
    inclusive: false,
    excludes: "",

    addAttributes() {
      const attributes: Record<string, object> = {
        commentId: {
          default: null,
          parseHTML: (element: HTMLElement) => element.getAttribute(idAttribute),
          renderHTML: () => ({}),
        },
      };
      if (carriesProposal) {
        attributes.proposalId = {
          default: null,
          parseHTML: (element: HTMLElement) => element.getAttribute("data-proposal-id"),
          renderHTML: () => ({}),
        };
      }
      return attributes;
    },

    parseHTML() {
      return [{ tag: `span[${idAttribute}]` }];
    },

    // Class first, then the ids, as the copy-and-paste form expects.
    renderHTML({ mark }) {
      const attrs: Record<string, string> = { class: className, [idAttribute]: mark.attrs.commentId ?? "" };
      if (carriesProposal && mark.attrs.proposalId != null) attrs["data-proposal-id"] = mark.attrs.proposalId;
      return ["span", attrs, 0];
    },
  });
}

export const CommentMark = reviewMark("comment", "annot-comment", "data-comment-id", false);
export const InsertionMark = reviewMark("insertion", "annot-insert", "data-insertion-id", true);
export const DeletionMark = reviewMark("deletion", "annot-delete", "data-deletion-id", true);

export const REVIEW_MARK_NAMES = ["comment", "insertion", "deletion"] as const;
