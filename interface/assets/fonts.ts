// The page's own faces, shipped in its assets so the document looks the same
// on every machine, with no network and no system fonts: Source Serif 4 for the
// document (optical sizes), Instrument Sans for the interface and Geist Mono for
// code, each only in the scripts it is offered for.
import "@fontsource-variable/source-serif-4/opsz.css";
import "@fontsource-variable/source-serif-4/opsz-italic.css";
import "@fontsource-variable/instrument-sans/wght.css";
import "@fontsource-variable/instrument-sans/wght-italic.css";
import "@fontsource-variable/geist-mono/wght.css";

