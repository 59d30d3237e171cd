# The bench's chart: each pair's rates side by side (log scale, min-max bars),
# and the time per message by body size. Called with -e "pairs='..';
# sizes='..'; out='..'" by report.py.
set terminal pngcairo size 1200,520 font "DejaVu Sans,10"
set output out
set multiplot layout 1,2 title "Larkpost side by side with its peers (medians, min-max bars)"

set title "Rate (messages/s or requests/s; ratio to the peer in brackets)"
set style data histogram
set style histogram errorbars gap 2 lw 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set logscale y
set format y "%.0f"
set yrange [100:*]
set grid ytics
set xtics rotate by -20 scale 0
set key top left
plot pairs using 2:3:4:xtic(1) title "Larkpost" lc rgb "#2f6db5", \
     ''    using 5:6:7 title "peer (smtp-source, nginx)" lc rgb "#c9a227"

unset style
set style data linespoints
set format y "%g"
set title "Serial Send and smtp-source by body size"
set xlabel "body (KiB)"
set ylabel "ms per message"
set logscale xy
set autoscale y
set xrange [0.5:2048]
set xtics (1, 64, 1024) norotate scale 1
set key top left
plot sizes using 1:2:3:4 with yerrorlines title "Larkpost Send" lw 2 pt 7 lc rgb "#2f6db5", \
     ''    using 1:5:6:7 with yerrorlines title "smtp-source" lw 2 pt 5 lc rgb "#c9a227"
unset multiplot
