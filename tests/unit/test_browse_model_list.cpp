/*
 * Checks how the model turns the host's files into the rows on screen, and what a tap or the wheel
 * does to them. Each case fills hostFiles before load(), then changes the query, the order or the
 * selection and reads back the ids. Query and order together decide filtered() and the rows, while
 * the selection is kept apart and survives a change of search. The file kinds and the zoom are
 * static functions, checked without loading a list.
 */
#include "browse_model_rig.h"

// Search, order, selection, what a tap does and the file kinds of the list.
class BrowseModelListTest : public QObject {
    Q_OBJECT

private slots:
    void search_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("everything") << "" << QStringList{"a", "b", "c", "d"};
        // The text is looked for in folder and name together, ignoring case: a and b match by
        // their folder, d by its name dcim-list.txt.
        QTest::newRow("folder label finds all under it") << "DCIM" << QStringList{"a", "b", "d"};
        QTest::newRow("any part of the name, any case") << "g_1.J" << QStringList{"a"};
        // The query is plain text, so the star has to occur in the name itself.
        QTest::newRow("no wildcards") << "*.jpg" << QStringList{};
        // File c contains "report", but the query has to occur as one piece, space included.
        QTest::newRow("no word splitting") << "report summer" << QStringList{};
        // Docs/report.pdf is searched as one string, so a match may run over the slash.
        QTest::newRow("across the separator") << "s/rep" << QStringList{"c"};
    }

    void search() {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        Rig rig;
        // Falling times make the default newest-first order a, b, c, d, the order in which the
        // expected ids are written.
        rig.hostFiles = {file("a", "DCIM/IMG_1.jpg", 1, 4000), file("b", "DCIM/holiday.png", 1, 3000),
                         file("c", "Docs/report.pdf", 1, 2000), file("d", "Notes/dcim-list.txt", 1, 1000)};
        rig.load();
        rig.model->setQuery(query);
        QCOMPARE(idsOf(rig.model->filtered()), expected);
        QCOMPARE(rig.model->rowCount(), expected.size());
    }

    // A burst of typing is one search once it pauses; the list is not rebuilt for each key.
    void typedSearchWaitsForAPause() {
        Rig rig;
        rig.hostFiles = {file("a", "DCIM/IMG_1.jpg", 1, 4000), file("b", "DCIM/holiday.png", 1, 3000),
                         file("c", "Docs/report.pdf", 1, 2000), file("d", "Notes/dcim-list.txt", 1, 1000)};
        rig.load();
        // Attached after load(), so the reset of loading is not counted.
        QSignalSpy resets(rig.model.get(), &QAbstractItemModel::modelReset);
        for (const char *text : {"D", "DC", "DCI", "DCIM"})
            rig.model->setSearchText(text);
        QCOMPARE(rig.model->searchText(), QStringLiteral("DCIM"));
        // The typed text is readable at once, but the query has not been applied and all four rows
        // are still there. This has to be checked before QTRY_COMPARE runs the event loop and lets
        // the pause end.
        QCOMPARE(rig.model->rowCount(), 4);
        QTRY_COMPARE(rig.model->query(), QStringLiteral("DCIM"));
        QCOMPARE(idsOf(rig.model->filtered()), (QStringList{"a", "b", "d"}));
        // Four keystrokes cost one rebuild; without the pause there would be one for each.
        QCOMPARE(resets.count(), 1);
        // Setting the query directly applies at once and drops the pending text.
        rig.model->setSearchText("zz");
        rig.model->setQuery("report");
        QCOMPARE(rig.model->searchText(), QStringLiteral("report"));
        // Twice the pause is long enough for a search still pending to have run. Had "zz"
        // survived, it would have emptied the list.
        QTest::qWait(int(BrowseModel::searchDebounce.count()) * 2);
        QCOMPARE(idsOf(rig.model->filtered()), QStringList{"c"});
    }

    // Narrowing a search reuses the rows already kept; any path through searches, orders and deletions
    // ends with the rows a fresh search shows.
    void searchStepsMatchAFreshSearch_data() {
        // Each step is an action and a value split at the first colon: "q:" sets the query,
        // "sort:" the order index and "delete:" removes a file, so "q:" alone clears the search.
        QTest::addColumn<QStringList>("steps");
        // Each query extends the one before, so rows already dropped can never match again: six
        // files match "d", five "dc", four "dcim" and two "dcim/i".
        QTest::newRow("narrowing") << QStringList{"q:d", "q:dc", "q:dcim", "q:dcim/i"};
        // Here the kept rows are too few for the next query; reusing them would lose b and d after
        // "dcim/i".
        QTest::newRow("widening") << QStringList{"q:dcim/i", "q:dcim", "q:d"};
        QTest::newRow("changing") << QStringList{"q:img", "q:report", "q:"};
        QTest::newRow("order changes mid-search") << QStringList{"q:d", "sort:2", "q:dc", "sort:1", "q:dcim"};
        QTest::newRow("case changes") << QStringList{"q:I", "q:IM", "q:Img", "q:img_"};
        // File b matches both queries, so it would come back if the kept rows were not updated by
        // the deletion.
        QTest::newRow("deleted while narrowed") << QStringList{"q:d", "delete:b", "q:dc"};
    }

    void searchStepsMatchAFreshSearch() {
        QFETCH(QStringList, steps);
        const QList<SharedFile> files = {
            file("a", "DCIM/IMG_1.jpg", 1, 4000),  file("b", "DCIM/holiday.png", 1, 3000),
            file("c", "Docs/report.pdf", 1, 2000), file("d", "Notes/dcim-list.txt", 1, 1000),
            file("e", "DCIM/img_2.jpg", 1, 5000),  file("f", "Docs/Dc.txt", 1, 500)};
        Rig rig;
        rig.hostFiles = files;
        rig.load();
        QString query;
        int order = 0;
        QStringList removed;
        for (const QString &step : steps) {
            const QString value = step.section(':', 1);
            if (step.startsWith("q:"))
                rig.model->setQuery(query = value);
            else if (step.startsWith("sort:"))
                rig.model->setSortIndex(order = value.toInt());
            else {
                rig.model->requestDelete(value);
                rig.model->confirmDelete(value);
                // Deletion finishes later through the event loop. The next step must not start
                // before the file is gone, or the result would depend on timing.
                QTRY_VERIFY(!idsOf(*rig.model->files()).contains(value));
                removed << value;
            }
        }
        // The reference reaches the same state in one search, with the deleted files never loaded,
        // so it has no earlier rows to reuse.
        Rig fresh;
        fresh.hostFiles.clear();
        for (const SharedFile &f : files)
            if (!removed.contains(f.id))
                fresh.hostFiles << f;
        fresh.load();
        fresh.model->setSortIndex(order);
        fresh.model->setQuery(query);
        QCOMPARE(idsOf(rig.model->filtered()), idsOf(fresh.model->filtered()));
        // Checks the rows handed to the view as well, not only the filtered list behind them.
        for (int row = 0; row < rig.model->rowCount(); ++row)
            QCOMPARE(rig.model->fileIdAt(row), fresh.model->fileIdAt(row));
    }

    // The wheel zooms the preview within the same limits as pinching.
    void wheelZoomStaysInRange_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("angle");
        QTest::addColumn<double>("expected");
        // One notch is an angle of 120 and multiplies the scale by 1.2; a notch back divides by
        // it, so in and out cancel.
        QTest::newRow("one notch in") << 1.0 << 120 << 1.2;
        QTest::newRow("one notch out") << 1.2 << -120 << 1.0;
        QTest::newRow("out at the fit") << 1.0 << -120 << 1.0;
        // A hundred notches at once would shrink 3.0 to almost nothing; the result stops at the
        // lower limit instead.
        QTest::newRow("far out") << 3.0 << -12000 << 1.0;
        QTest::newRow("far in") << 3.0 << 12000 << 8.0;
        QTest::newRow("in at the limit") << 8.0 << 120 << 8.0;
        // Even without movement, a scale that came in too large is brought back to the limit.
        QTest::newRow("out of range before") << 40.0 << 0 << 8.0;
    }

    void wheelZoomStaysInRange() {
        QFETCH(double, scale);
        QFETCH(int, angle);
        QFETCH(double, expected);
        // Multiplying and dividing by 1.2 is not exact in floating point, so the results are
        // compared with a tolerance.
        QVERIFY(qFuzzyCompare(BrowseModel::wheelZoom(scale, angle), expected));
        QCOMPARE(BrowseModel::minZoom, 1.0);
        QCOMPARE(BrowseModel::maxZoom, 8.0);
    }

    void sortOrders_data() {
        QTest::addColumn<int>("order");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("newest first") << int(SortOrder::dateNewest) << QStringList{"m", "b", "a"};
        QTest::newRow("oldest first") << int(SortOrder::dateOldest) << QStringList{"a", "b", "m"};
        // Compared by character code, Banana would come before apple, since capitals sort ahead of
        // small letters.
        QTest::newRow("name, case ignored") << int(SortOrder::nameAsc) << QStringList{"a", "b", "m"};
    }

    void sortOrders() {
        QFETCH(int, order);
        QFETCH(QStringList, expected);
        Rig rig;
        rig.hostFiles = {file("b", "P/Banana.jpg", 1, 2000), file("m", "P/mango.jpg", 1, 3000),
                         file("a", "P/apple.jpg", 1, 1000)};
        rig.load();
        rig.model->setSortIndex(order);
        QCOMPARE(idsOf(rig.model->filtered()), expected);
        // An option's place in the list equals its enum value, which lets setSortIndex take
        // either. Reordering the options alone would break this.
        QCOMPARE(rig.model->sortOptions().at(order).toMap().value("value").toInt(), order);
    }

    void sortLabels() {
        QStringList labels;
        for (const QVariant &option : BrowseModel::sortOptions())
            labels << option.toMap().value("label").toString();
        QCOMPARE(labels, (QStringList{"Newest first", "Oldest first", "Name (A–Z)"}));
        QCOMPARE(BrowseModel().sortIndex(), int(SortOrder::dateNewest));
    }

    void selection() {
        Rig rig;
        rig.load();
        // Outside selection mode a tap on a picture asks for the preview; the same tap below only
        // ticks the file.
        QCOMPARE(rig.model->tap("f1"), BrowseReply::Preview);
        rig.model->longPress("f2");
        QVERIFY(rig.model->selecting());
        QCOMPARE(rig.model->selectionTitle(), QStringLiteral("1 selected"));
        QCOMPARE(rig.model->downloadSelectedLabel(), QStringLiteral("Download (1)"));
        QVERIFY(rig.role("f2", BrowseModel::HighlightedRole).toBool());

        // Taps tick and untick while selecting.
        QCOMPARE(rig.model->tap("f1"), BrowseReply::Nothing);
        QCOMPARE(rig.model->selectedCount(), 2);
        rig.model->toggle("f1");
        QCOMPARE(rig.model->selectedCount(), 1);

        // "Select all" takes what is listed; what was selected before stays even when hidden.
        rig.model->setQuery("report");
        // Adds the one listed file, f3, to the hidden f2. f1 was unticked before and is hidden
        // too, so it stays out.
        rig.model->selectAll();
        QCOMPARE(rig.model->selectedIds(), (QSet<QString>{"f2", "f3"}));
        QCOMPARE(rig.model->downloadSelectedLabel(), QStringLiteral("Download (2)"));

        // Cancelling leaves the mode and empties the set, including files the search still hides.
        rig.model->cancelSelection();
        QVERIFY(!rig.model->selecting());
        QCOMPARE(rig.model->selectedCount(), 0);
        QCOMPARE(rig.model->selectionTitle(), QStringLiteral("0 selected"));

        // "Select" keeps the set as it is.
        rig.model->toggle("f3");
        rig.model->startSelecting();
        QCOMPARE(rig.model->selectedIds(), QSet<QString>{"f3"});
    }

    void tapOpensOnlyPictures_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<BrowseReply::Value>("result");
        QTest::newRow("picture") << "a.jpg" << BrowseReply::Preview;
        QTest::newRow("picture, upper case") << "IMG.HEIC" << BrowseReply::Preview;
        QTest::newRow("video") << "a.mp4" << BrowseReply::Nothing;
        QTest::newRow("document") << "a.pdf" << BrowseReply::Nothing;
    }

    void tapOpensOnlyPictures() {
        QFETCH(QString, name);
        QFETCH(BrowseReply::Value, result);
        Rig rig;
        rig.hostFiles = {file("x", "P/" + name)};
        rig.load();
        QCOMPARE(rig.model->tap("x"), result);
        // A preview source exists for videos and documents as well; only the tap is limited to
        // pictures.
        QCOMPARE(rig.model->previewSource("x").isEmpty(), false);
    }

    void fileKinds_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("video");
        QTest::addColumn<QString>("icon");
        QTest::newRow("jpeg") << "a.JPEG" << true << false << "image";
        QTest::newRow("heif") << "b.heif" << true << false << "image";
        QTest::newRow("3gp") << "c.3gp" << false << true << "movie";
        QTest::newRow("webm") << "c.WebM" << false << true << "movie";
        QTest::newRow("flac") << "d.flac" << false << false << "music_note";
        QTest::newRow("pdf") << "e.pdf" << false << false << "picture_as_pdf";
        // Only the part after the last dot is looked at, here "gz"; "a.jpg.txt" below is for the
        // same reason no picture.
        QTest::newRow("last extension counts") << "backup.tar.gz" << false << false << "folder_zip";
        QTest::newRow("7z") << "x.7z" << false << false << "folder_zip";
        QTest::newRow("no dot") << "README" << false << false << "description";
        // The dot is searched in the name after the last slash, so a folder called photos.jpg does
        // not turn README into a picture.
        QTest::newRow("dot in folder only") << "photos.jpg/README" << false << false << "description";
        QTest::newRow("jpg inside name") << "a.jpg.txt" << false << false << "description";
    }

    void fileKinds() {
        QFETCH(QString, name);
        QFETCH(bool, image);
        QFETCH(bool, video);
        QFETCH(QString, icon);
        // A name is a picture, a video or neither, and the icon is checked beside both flags so
        // that they cannot drift apart.
        QCOMPARE(FileKinds::isImage(name), image);
        QCOMPARE(FileKinds::isVideo(name), video);
        QCOMPARE(FileKinds::iconFor(name), icon);
    }
};

QTEST_MAIN(BrowseModelListTest)
#include "test_browse_model_list.moc"
