"""Reads an SMTP data stream as a receiving server and a mail reader would:
ends it at the end-of-data mark, removes the transparency dots, parses it with
Python's email package and checks that the text part and the attachment decode
to the original bytes.

usage: check_mime.py STREAM TEXT ATTACHMENT FILENAME_FILE TYPE
FILENAME_FILE holds the attachment's file name (UTF-8), TYPE its content type.
Exits 0 when all holds, else prints what differs and exits 1.
"""

import email
import sys


def fail(reason: str) -> None:
    print(reason)
    sys.exit(1)


def main() -> None:
    stream_path, text_path, attachment_path, filename_path, content_type = sys.argv[1:6]
    with open(filename_path, "rb") as f:
        filename = f.read().decode("utf-8")
    with open(stream_path, "rb") as f:
        stream = f.read()
    with open(text_path, "rb") as f:
        text = f.read()
    with open(attachment_path, "rb") as f:
        attachment = f.read()

    # The mark is CR LF "." CR LF; its first CR LF ends the content's last line.
    if not stream.endswith(b"\r\n.\r\n"):
        fail("the stream does not end with the end-of-data mark")
    lines = stream[:-3].split(b"\r\n")
    if b"." in lines[:-1]:
        fail("a line holding a single dot ends the data early")
    content = b"\r\n".join(line[1:] if line.startswith(b".") else line for line in lines)

    message = email.message_from_bytes(content)
    if not message.is_multipart():
        fail("not multipart: " + message.get_content_type())
    parts = message.get_payload()
    if len(parts) != 2:
        fail(f"{len(parts)} parts")
    text_part, attachment_part = parts

    if text_part.get_content_type() != "text/plain":
        fail("text part type " + text_part.get_content_type())
    if text_part["Content-Transfer-Encoding"] != "quoted-printable":
        fail("text part encoding " + str(text_part["Content-Transfer-Encoding"]))
    decoded_text = text_part.get_payload(decode=True)
    # The CR LF before the next delimiter belongs to the delimiter; the one
    # before it ends the text's last line.
    want_text = text + b"\r\n"
    if decoded_text != want_text:
        fail(f"text differs:\n{decoded_text!r}\n{want_text!r}")

    for line in stream.split(b"\r\n"):
        if len(line) > 998:
            fail(f"a line of {len(line)} octets")
    if message.defects or any(part.defects for part in parts):
        fail(f"defects: {message.defects} {[part.defects for part in parts]}")
    if attachment_part.get_content_type() != content_type:
        fail("attachment type " + attachment_part.get_content_type())
    if attachment_part.get_filename() != filename:
        fail("attachment file name " + str(attachment_part.get_filename()))
    if attachment_part.get_param("name") is None:
        fail("no name parameter")
    decoded_attachment = attachment_part.get_payload(decode=True)
    if decoded_attachment != attachment:
        fail(f"attachment differs: {len(decoded_attachment)} bytes, want {len(attachment)}")


if __name__ == "__main__":
    main()
