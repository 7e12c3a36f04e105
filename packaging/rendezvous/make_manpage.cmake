# Writes the server's manual page from its own --help text, so that the two never disagree.
# cmake -DSERVER=path/to/ostreldesk-rendezvous -DVERSION=x.y.z -DOUTPUT=file.1 -P make_manpage.cmake
execute_process(COMMAND ${SERVER} --help OUTPUT_VARIABLE usage RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${SERVER} --help failed")
endif()
# roff: a leading dot or quote would be read as a request, a backslash as an escape.
string(REPLACE "\\" "\\e" usage "${usage}")
string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" usage "\n${usage}")
string(REPLACE "-" "\\-" usage "${usage}")
file(WRITE ${OUTPUT} ".TH OSTRELDESK-RENDEZVOUS 1 \"\" \"OstrelDesk ${VERSION}\" \"User Commands\"
.SH NAME
ostreldesk-rendezvous \\- rendezvous and relay server of OstrelDesk
.SH SYNOPSIS
.B ostreldesk-rendezvous
[\\fIOPTIONS\\fR]
.SH DESCRIPTION
Devices of OstrelDesk register with this server by their nine-digit ID, find each other through
it, and exchange their session traffic over its TCP relay or its UDP media relay when no direct
path exists. It serves TCP and UDP on one port.
.SH OPTIONS
.nf
${usage}
.fi
.SH FILES
.TP
.I /etc/ostreldesk/rendezvous.conf
The settings read by the systemd service (\\fB\\-\\-config\\fR).
.SH SIGNALS
SIGINT and SIGTERM stop the server. SIGHUP reopens the log file (\\fB\\-\\-log\\-file\\fR).
.SH SEE ALSO
.BR systemctl (1),
.BR journalctl (1)
")
