// Runs inside headless Chromium; the runner bundles it and reads the results.
import { readDocumentFile, writeDocumentFile, type DocumentFile } from "../../interface/formats/mdannFile";

const SENTENCE = "The quarterly figures show steady growth across every region we serve. ";
const COMMENTS = 2_000;

function paragraph(i: number): unknown {
  const commented = i % 3 === 0 ? [{ type: "text", marks: [{ type: "comment", attrs: { commentId: `c${i % COMMENTS}` } }], text: "noted" }] : [];
  return { type: "paragraph", attrs: { docx: null, pptx: null }, content: [{ type: "text", text: SENTENCE.repeat(6) }, ...commented] };
}

// 2,000 comments with threads of three messages, a history, and prose paragraphs
// (every third with a commented run) enough for the given file size.
function documentWith(paragraphs: number): DocumentFile {
  const review = Array.from({ length: COMMENTS }, (_, i) => ({
    id: `c${i}`,
    mode: "edit" as const,
    status: "proposed" as const,
    messages: [
      { role: "user" as const, text: "Make this shorter and warmer.", ts: 1_700_000_000_000 + i },
      { role: "agent" as const, kind: "proposal" as const, text: "Growth was steady everywhere.", rendered: "Growth was steady everywhere.", ts: 1_700_000_000_100 + i, proposalId: `p${i}` },
      { role: "user" as const, text: "Thanks.", ts: 1_700_000_000_200 + i },
    ],
    proposedText: "Growth was steady everywhere.",
    liveProposalId: `p${i}`,
  }));
  const history = review.map((comment) => ({ type: "proposed" as const, commentId: comment.id, ts: 1_700_000_000_000, after: "Growth" }));
  const content = Array.from({ length: paragraphs }, (_, i) => paragraph(i));
  return { version: 3, doc: { type: "doc", content: content as never }, markdown: "", comments: review, history };
}

function documentOf(megabytes: number): DocumentFile {
  const fixed = writeDocumentFile(documentWith(0)).length;
  const perParagraph = (writeDocumentFile(documentWith(300)).length - fixed) / 300;
  return documentWith(Math.max(0, Math.round((megabytes * 1_000_000 - fixed) / perParagraph)));
}

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

function measure(megabytes: number) {
  const file = documentOf(megabytes);
  const writes: number[] = [];
  const reads: number[] = [];
  let text = "";
  for (let round = 0; round < 5; round++) {
    let start = performance.now();
    text = writeDocumentFile(file);
    writes.push(performance.now() - start);
    start = performance.now();
    readDocumentFile(text);
    reads.push(performance.now() - start);
  }
  return { megabytes, bytes: new TextEncoder().encode(text).length, comments: file.comments.length, writeMs: median(writes), readMs: median(reads) };
}

declare global {
  interface Window {
    runFormatsBench(): unknown;
  }
}

window.runFormatsBench = () => [2, 5, 10, 20].map(measure);
