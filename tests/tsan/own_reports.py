"""Reads a ThreadSanitizer log and prints the reports whose racing accesses
touch this program's own code. A report whose two accesses both lie wholly
inside the toolkit (Qt is not built for the sanitizer, so its own threads'
ordering is invisible to it) is the toolkit's and is only counted. Exits 1
when there is a report of our own."""
import re
import sys

root = sys.argv[2]
text = open(sys.argv[1], errors="replace").read()
reports = text.split("WARNING: ThreadSanitizer:")[1:]
own = []
for report in reports:
    report = report.split("SUMMARY: ThreadSanitizer")[0]
    # The access stacks come first; thread-creation and location stacks follow.
    access = re.split(r"\n\s*(?:Location is|Thread T\d+|Mutex M\d+)", report)[0]
    frames = re.findall(r"#\d+ .*", access)
    if any(root in frame and "/usr/include/" not in frame for frame in frames):
        own.append(report)
print(f"ThreadSanitizer: {len(reports)} reports, {len(reports) - len(own)} the toolkit's own, "
      f"{len(own)} in this program's code")
for report in own[:5]:
    print("WARNING: ThreadSanitizer:" + report)
sys.exit(1 if own else 0)
