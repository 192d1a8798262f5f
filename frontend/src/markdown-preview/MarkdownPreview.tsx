// Markdown from model servers, the assistant and PDF pages rendered safely: GFM, math, soft
// breaks as breaks, sanitised raw HTML, links opened in the system browser. Its own chunk with
// the math style sheet and fonts.
import "katex/dist/katex.min.css";
import { useMemo, type MouseEvent } from "react";
import ReactMarkdown, { type Options } from "react-markdown";
import rehypeKatex from "rehype-katex";
import rehypeRaw from "rehype-raw";
import rehypeSanitize from "rehype-sanitize";
import remarkBreaks from "remark-breaks";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { openExternalUrl } from "./api";
import { MARKDOWN_SCHEMA, normalizeBullets, STREAMING_MARKDOWN_LIMIT } from "./markdownSchema";
import "./markdown-preview.css";

const REMARK = [remarkGfm, remarkMath, remarkBreaks];
const REHYPE: Options["rehypePlugins"] = [rehypeRaw, [rehypeSanitize, MARKDOWN_SCHEMA], [rehypeKatex, { throwOnError: false, errorColor: "var(--text-secondary)" }]];

function ExternalLink(props: { href?: string; children?: React.ReactNode }) {
  const open = (event: MouseEvent) => {
    event.preventDefault();
    // A link that cannot be opened does nothing.
    if (props.href) void openExternalUrl(props.href).catch(() => undefined);
  };
  return <a href={props.href} onClick={open} rel="noreferrer">{props.children}</a>;
}

export default function MarkdownPreview(props: { content: string; streaming?: boolean; className?: string }) {
  const text = useMemo(() => normalizeBullets(props.content), [props.content]);
  const plain = props.streaming === true && text.length >= STREAMING_MARKDOWN_LIMIT;
  return (
    <div className={`markdown-body markdown-preview${props.className ? ` ${props.className}` : ""}`}>
      {plain ? (
        <pre className="streaming-pre">{text}</pre>
      ) : (
        <ReactMarkdown remarkPlugins={REMARK} rehypePlugins={REHYPE} components={{ a: ExternalLink }}>
          {text}
        </ReactMarkdown>
      )}
      {props.streaming === true && <span className="streaming-cursor" aria-hidden="true" />}
    </div>
  );
}
