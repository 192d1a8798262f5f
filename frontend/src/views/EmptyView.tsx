// A region's empty state: the region's own title, centred, in the secondary text colour.
import { Empty } from "antd";
import "./views.css";

export function EmptyView(props: { description: string; className?: string }) {
  return <Empty className={`view-placeholder${props.className ? ` ${props.className}` : ""}`} description={props.description} />;
}
